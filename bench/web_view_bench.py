"""web_view_bench.py - the web view's cost: how long a snapshot takes to reach a browser, and
the host's CPU with 0, 1 and 20 clients. Reports figures; asserts nothing.

    python3 bench/web_view_bench.py PROGRAM [--runs 3] [--seconds 15]

Each run starts `PROGRAM run --http 0` afresh with the carried module (100 ms period, the
default five traced rows, the generator running) and measures one case for `--seconds`:
- 0 clients: nobody connected;
- 1 client: headless Chromium on an empty page of the host, reading /api/events with an
  EventSource in the page (no drawing);
- 20 clients: the same browser and 19 stream readers in Python.
The delay of an event is its arrival in the browser's EventSource handler
(performance.timeOrigin + performance.now()) minus the cycle stamp it carries; the stamp is the
module's clock in whole milliseconds, so a delay is overstated by up to 1 ms. The host's CPU is
the utime + stime of its process over the window, as a share of one core. Prints Markdown.
"""

import argparse
import os
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import host_web_support as web  # noqa: E402

LISTEN = """
window.__delays = [];
const source = new EventSource('/api/events');
source.addEventListener('snapshot', (e) => {
  const now = performance.timeOrigin + performance.now();
  window.__delays.push(now - JSON.parse(e.data).stamp);
});
"""


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = web.shutil.which("chromium")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(a)
    return webdriver.Chrome(service=Service(web.shutil.which("chromedriver")), options=options)


def one_run(clients, seconds):
    host = web.Host("--press", "0.5")
    driver, readers, stop = None, [], threading.Event()
    try:
        host.wait_var("LAMP", lambda r: r["value"] is not None)
        if clients >= 1:
            driver = browser()
            # An asset of the host: same origin, so the EventSource may connect, and no page
            # script or chart competes with the measurement.
            driver.get(host.url + "assets/style.css")
            driver.execute_script(LISTEN)
        for _ in range(max(0, clients - 1)):
            def read():
                s = web.Stream(host.host, host.port)
                while not stop.is_set() and s.next_event() is not None:
                    pass
                s.close()
            t = threading.Thread(target=read, daemon=True)
            t.start()
            readers.append(t)
        time.sleep(1.0)  # every client connected and past its first event
        if driver:
            driver.execute_script("window.__delays = []")
        cpu0, t0 = host.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        cpu = (host.cpu_seconds() - cpu0) / (time.monotonic() - t0)
        delays = driver.execute_script("return window.__delays") if driver else []
        return cpu, delays
    finally:
        stop.set()
        if driver:
            driver.quit()
        host.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15.0)
    args = ap.parse_args()
    web.PROGRAM = os.path.abspath(args.program)
    web.MODULE = os.path.join(os.path.dirname(web.PROGRAM), "libcontrol_module.so")

    rows = []
    for clients in (0, 1, 20):
        cpus, p50s, p99s, maxes, counts = [], [], [], [], []
        for _ in range(args.runs):
            cpu, delays = one_run(clients, args.seconds)
            cpus.append(100 * cpu)
            if delays:
                p50s.append(percentile(delays, 50))
                p99s.append(percentile(delays, 99))
                maxes.append(max(delays))
                counts.append(len(delays))
        rows.append((clients, cpus, p50s, p99s, maxes, counts))

    def spread(v, fmt):
        # Every run's figure, in the order of the runs.
        return ", ".join(fmt % x for x in v) if v else "-"

    print("| clients | host CPU, % of a core | delay p50, ms | delay p99, ms | delay max, ms "
          "| events per run |")
    print("|---|---|---|---|---|---|")
    for clients, cpus, p50s, p99s, maxes, counts in rows:
        print("| %d | %s | %s | %s | %s | %s |" % (
            clients, spread(cpus, "%.2f"), spread(p50s, "%.2f"), spread(p99s, "%.2f"),
            spread(maxes, "%.2f"), ", ".join(str(c) for c in counts) or "-"))
    print()
    print("%d runs of %.0f s a case, each cell the runs in order; %s UTC, load average at the "
          "end %s." % (args.runs, args.seconds, time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
                       " ".join(open("/proc/loadavg").read().split()[:3])))


if __name__ == "__main__":
    main()
