"""host_session_test.py - one session shared by every view of `metronome run`, against the real
program and module: the terminal (a tmux pane), the web view (its API over HTTP, its page in
headless Chromium), the Modbus server (pymodbus) and the recordings, all at once.

What is checked:
- a force made through the API shows in the terminal (banner, force list, its row) within a
  snapshot or so, with its origin on the terminal's lines, and the exit summary counts it;
  the servers' lines (web URL and token, Modbus) stay on the terminal whatever keys are typed;
- the journal holds the origin of a Modbus write (client address and unit) and of a web force,
  in GET /api/journal and in journal.log in the state directory;
- unwatching from the page leaves the VCD's and the CSV's columns of that row intact;
- a SIGSTOPped host turns the page stale within 2 s, and it is live again once continued;
- a page kept open across a host restart on the same port says so, takes the new run's token
  and can force again;
- clicking BUTTON on the page is a press (TRUE, then FALSE by itself);
- the VCD of a 3 s run without changes ends at 3 s; a 300 ms pulse under --every 1s is reported
  with its own tick and the number of changes held back; the stop line is never earlier than
  a snapshot line before it;
- a stop with pages and event streams open takes well under half a second;
- the page's trend draws the BOOL rows as lanes and has the history from before it was loaded.
Screenshots of the live view and of the page go where METRONOME_SCREENSHOT_DIR says.

Exits 77 (skipped) only when tmux, Chromium, its driver, Selenium or pymodbus is missing.
"""

import html
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_web_support as web  # noqa: E402

MISSING = web.browser_available()
if shutil.which("tmux") is None:
    MISSING = ", ".join(filter(None, [MISSING, "tmux"]))
try:
    from pymodbus.client import ModbusTcpClient
except ImportError:
    MISSING = ", ".join(filter(None, [MISSING, "python3-pymodbus"]))
if MISSING is None:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

SHOTS = os.environ.get("METRONOME_SCREENSHOT_DIR", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(ok, what, patience=web.PATIENCE):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        value = ok()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("never happened: " + what)


class Pane:
    """`metronome run ARGS` in a tmux pane of its own server; the pane stays after the run."""

    def __init__(self, args, columns=140, lines=45):
        self.dir = tempfile.mkdtemp(prefix="metronome-session-")
        self.sock = os.path.join(self.dir, "tmux.sock")
        command = ("'%s' run %s --state st 2> err.txt; echo $? > rc.txt; sleep 60" %
                   (web.PROGRAM, args))
        self.tmux("new-session", "-d", "-s", "host", "-x", str(columns), "-y", str(lines),
                  "-c", self.dir, command)
        wait_until(lambda: "cycle stamp" in self.screen(), "the live view\n" + self.screen())

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True,
                              check=False).stdout.decode(errors="replace")

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "host")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "host", *keys)

    def shows(self, text, patience=web.PATIENCE):
        """The screen once it shows `text`."""
        try:
            return wait_until(lambda: (lambda s: s if text in s else None)(self.screen()),
                              "the pane showing %r" % text, patience)
        except AssertionError as e:
            raise AssertionError("%s:\n%s\n%s" % (e, self.screen(), self.ended())) from None

    def ended(self):
        """How the run ended, if it has: its exit status and what it wrote to stderr."""
        rc, err = os.path.join(self.dir, "rc.txt"), os.path.join(self.dir, "err.txt")
        if not os.path.exists(rc):
            return "(still running)"
        with open(rc) as f, open(err, errors="replace") as e:
            return "exit status %s, stderr: %s" % (f.read().strip(), e.read())

    def quit(self):
        self.keys("q")
        rc = os.path.join(self.dir, "rc.txt")
        def ended():
            if not os.path.exists(rc):
                return None
            with open(rc) as f:
                return f.read().strip() or None
        return int(wait_until(ended, "the run's end"))

    def cleanup(self):
        self.tmux("kill-server")
        shutil.rmtree(self.dir, ignore_errors=True)


def pane_as_html(text):
    """The pane (with its escapes) as a page: reverse video kept, every other escape dropped."""
    out, reverse = [], False
    for part in re.split(r"(\x1b\[[0-9;]*m)", text):
        if part.startswith("\x1b["):
            codes = part[2:-1].split(";")
            if "7" in codes:
                reverse = True
            elif codes in (["0"], [""], ["27"]):
                reverse = False
            continue
        part = html.escape(part)
        out.append('<span class="rv">%s</span>' % part if reverse and part else part)
    return ("<html><body style='margin:0;background:#1d2330'><pre style='margin:8px;"
            "color:#e8eaf0;font:14px/1.25 DejaVu Sans Mono,monospace'>%s</pre><style>.rv{"
            "background:#e8eaf0;color:#1d2330}</style></body></html>" % "".join(out))


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1600,1100", "--no-first-run", "--disable-extensions"):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(web.PATIENCE)
    driver.set_script_timeout(web.PATIENCE)
    return driver


def journal_lines(state_dir):
    with open(os.path.join(state_dir, "journal.log")) as f:
        return f.read().splitlines()


class TerminalAndWeb(unittest.TestCase):
    """The terminal and the API of one run at once."""

    def test_api_force_shows_in_the_terminal_and_the_summary(self):
        pane = Pane("--http 0 --modbus 127.0.0.1:0 --for 120s", lines=34)
        try:
            pane.keys("Space")  # the generator runs: the picture below shows it
            pane.shows("LAMP             TRUE")
            # The press ends on its own; its note on the status line comes before the ones
            # this test reads there (late on a loaded machine, it would overwrite them).
            pane.shows("release BUTTON")
            m = re.search(r"web view (http://\S+/) token ([0-9a-f]{32})", pane.shows("token"))
            self.assertIsNotNone(m, pane.screen())
            url, token = m.group(1), m.group(2)
            pane.shows("modbus 127.0.0.1:")
            # The servers' lines stay whatever the keys do to the status line.
            pane.keys("?")
            pane.shows("show or hide this help")
            pane.keys("Escape")
            # The next key only once the help is gone: an Escape read together with the key
            # after it is that key with Alt, as terminals send it.
            wait_until(lambda: "show or hide this help" not in pane.screen(), "the help closed")
            pane.keys("u")
            pane.shows("release NAME (Enter alone: all):")
            pane.keys("LAMP", "Enter")
            pane.shows("not released: LAMP is not forced")
            screen = pane.screen()
            self.assertIn("web view %s token %s" % (url, token), screen)
            self.assertIn("modbus 127.0.0.1:", screen)

            host = web.Host.__new__(web.Host)  # talks to the pane's run
            host.token = token
            host.host, host.port = "127.0.0.1", int(url.rsplit(":", 1)[1].strip("/"))
            status, reply = host.post("force", {"path": "GEN.ON_TIME", "value": "1s"})
            self.assertEqual(status, 200, reply)
            asked = time.monotonic()
            pane.shows("FORCED: 1")
            # The snapshot after the request holds it: well within a second at 100 ms periods,
            # and within five on a machine loaded by instrumented builds of every suite at once.
            self.assertLess(time.monotonic() - asked, 5.0)
            pane.shows("forces: GEN.ON_TIME = 1.000s")
            pane.shows("GEN.ON_TIME      1.000s         forced")
            pane.shows("web 127.0.0.1:")
            self.assertRegex(pane.screen(), r"web 127\.0\.0\.1:\d+ force GEN\.ON_TIME 4\.000s -> "
                                            r"1\.000s")
            if SHOTS:
                driver = browser()
                try:
                    page = os.path.join(pane.dir, "pane.html")
                    with open(page, "w") as f:
                        f.write(pane_as_html(pane.screen(escapes=True)))
                    driver.set_window_size(1460, 700)
                    driver.get("file://" + page)
                    driver.save_screenshot(os.path.join(SHOTS, "host-live-view.png"))
                finally:
                    driver.quit()
            self.assertEqual(pane.quit(), 0)
            summary = pane.shows("summary: ")
            self.assertIn("1 forces", summary)
            self.assertRegex(summary, r"changes: [^\n]*1 web")
        finally:
            pane.cleanup()


class Journal(unittest.TestCase):
    def test_journal_holds_the_origin_of_a_modbus_write_and_of_a_web_force(self):
        h = web.Host("--modbus", "127.0.0.1:0", "--modbus-write", duration="120s")
        try:
            port = int(wait_until(lambda: re.search(rb"modbus: serving [^ ]*:(\d+) ",
                                                    h.stdout_bytes()), "the Modbus line").group(1))
            status, reply = h.post("force", {"path": "GEN.OFF_TIME", "value": "3s"})
            self.assertEqual(status, 200, reply)
            client = ModbusTcpClient("127.0.0.1", port=port)
            self.assertTrue(client.connect())
            local = client.socket.getsockname()[1]
            # GEN.ON_TIME's registers: TIME is two registers of signed milliseconds.
            out = subprocess.run([web.PROGRAM, "modbus-map"], capture_output=True, check=True)
            row = [l.split() for l in out.stdout.decode().splitlines()
                   if l.split()[3:4] == ["GEN.ON_TIME"]][0]
            address = int(row[1])
            result = client.write_registers(address, [0, 1500], slave=1)
            self.assertFalse(result.isError(), result)
            client.close()
            entries = wait_until(lambda: [e for e in h.get_json("/api/journal")["entries"]
                                          if e["origin"] == "modbus"], "a Modbus entry")
            by_origin = {e["origin"]: e for e in h.get_json("/api/journal")["entries"]}
            self.assertEqual(entries[0]["where"], "127.0.0.1:%d unit 1" % local)
            self.assertEqual((entries[0]["action"], entries[0]["path"], entries[0]["after"]),
                             ("write", "GEN.ON_TIME", "1.500s"))
            self.assertEqual(by_origin["web"]["action"], "force")
            self.assertEqual(by_origin["web"]["path"], "GEN.OFF_TIME")
            self.assertRegex(by_origin["web"]["where"], r"^127\.0\.0\.1:\d+$")
            self.assertEqual(by_origin["web"]["before"], "6.000s")
            self.assertEqual(by_origin["web"]["after"], "3.000s")
            # The pipe's lines say the same as they happen.
            wait_until(lambda: b"modbus 127.0.0.1:%d unit 1 write GEN.ON_TIME" % local
                       in h.stdout_bytes(), "the Modbus write's line")
            self.assertEqual(h.stop(), 0, h.stderr())
            log = journal_lines(os.path.join(h.dir, "state"))
            self.assertTrue(any(re.search(r"Z tick=\d+ modbus 127\.0\.0\.1:%d unit 1 write "
                                          r"GEN\.ON_TIME .* -> 1\.500s$" % local, l) for l in log),
                            log)
            self.assertTrue(any(re.search(r"Z tick=\d+ web 127\.0\.0\.1:\d+ force GEN\.OFF_TIME "
                                          r"6\.000s -> 3\.000s$", l) for l in log), log)
            out = h.stdout_bytes().decode()
            self.assertRegex(out, r"changes: 1 web, 1 modbus")
            self.assertIn("1 forces, 1 writes", out)
        finally:
            h.cleanup()


class Recordings(unittest.TestCase):
    def test_unwatching_from_the_page_leaves_the_recordings_intact(self):
        h = web.Host("--trace", "BUTTON,LAMP", "--write", "GEN.ON_TIME=300ms",
                     "--write", "GEN.OFF_TIME=300ms", "--press", "0.2", "--vcd", "run.vcd",
                     "--csv", "run.csv", duration="120s")
        try:
            h.wait_var("LAMP", lambda r: r["value"] == "TRUE")
            status, reply = h.post("trace", {"path": "LAMP", "traced": False})
            self.assertEqual(status, 200, reply)
            h.wait_var("LAMP", lambda r: not r["traced"])
            unwatched = time.monotonic()
            time.sleep(2.5)  # about four more periods of the wave
            self.assertEqual(h.stop(), 0, h.stderr())
            with open(os.path.join(h.dir, "run.vcd")) as f:
                vcd = f.read()
            lamp_id = re.search(r"\$var wire 1 (\S+) LAMP \$end", vcd).group(1)
            times, t = [], 0
            for line in vcd.splitlines():
                if line.startswith("#"):
                    t = int(line[1:])
                elif line in ("0" + lamp_id, "1" + lamp_id):
                    times.append(t)
            # Changes every 300-400 ms to the end, not LAMP stuck where it was unwatched.
            self.assertGreaterEqual(len(times), 7, times)
            self.assertGreater(times[-1] - times[0], 2500, times)
            with open(os.path.join(h.dir, "run.csv")) as f:
                lines = f.read().splitlines()
            column = lines[0].split(",").index("LAMP")
            tail = [l.split(",")[column] for l in lines[-15:]]
            self.assertTrue(all(v in ("0", "1") for v in tail), tail)
            self.assertIn("0", tail)
            self.assertIn("1", tail)
            self.assertGreater(time.monotonic() - unwatched, 2.0)
        finally:
            h.cleanup()

    def run_pipe(self, *args):
        d = tempfile.mkdtemp(prefix="metronome-session-")
        out = subprocess.run([web.PROGRAM, "run", "--state", "st", *args], cwd=d,
                             capture_output=True, timeout=120)
        return d, out.returncode, out.stdout.decode(), out.stderr.decode()

    def test_vcd_of_an_idle_run_ends_at_its_stop(self):
        d, rc, out, err = self.run_pipe("--for", "3s", "--trace", "LAMP", "--vcd", "idle.vcd")
        try:
            self.assertEqual(rc, 0, err)
            with open(os.path.join(d, "idle.vcd")) as f:
                times = [int(l[1:]) for l in f.read().splitlines() if l.startswith("#")]
            # Time 0 is the first snapshot, one period (100 ms) after the start or later on a
            # loaded machine; the dump ends at the stop, 3 s after the start, not at time 0.
            self.assertGreaterEqual(times[-1], 2500, times)
            self.assertLess(times[-1], 4000, times)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_every_reports_a_pulse_shorter_than_the_interval(self):
        d, rc, out, err = self.run_pipe("--for", "3s", "--trace", "BUTTON", "--every", "1s",
                                        "--press", "0.4")
        try:
            self.assertEqual(rc, 0, err)
            lines = [l for l in out.splitlines() if re.match(r"t=\S+ tick=\d+ BUTTON ", l)]
            self.assertEqual(len(lines), 2, out)
            m = re.match(r"t=(\S+)s tick=(\d+) BUTTON 1 -> 0 \(1 earlier change held back\)$",
                         lines[1])
            self.assertIsNotNone(m, out)
            # The fall's own tick (tick 7 or 8), not that of the line's turn (tick 10 or later),
            # and its own time: about 0.7 s, a little later where a loaded machine delivers its
            # snapshot late (1.005 s seen under ThreadSanitizer).
            self.assertLess(int(m.group(2)), 10, lines[1])
            self.assertLess(float(m.group(1)), 1.5, lines[1])
            # The stop line comes after every snapshot's line in time too.
            stop = float(re.search(r"t=(\S+)s stopped at tick", out).group(1))
            shown = [float(x) for x in re.findall(r"^t=(\S+)s tick=", out, re.M)]
            self.assertGreaterEqual(stop, max(shown), out)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_a_stop_with_pages_and_event_streams_open_is_quick(self):
        h = web.Host(duration="120s")
        streams, pages = [], []
        try:
            for _ in range(2):
                pages.append(browser())
                pages[-1].get(h.url)
            for _ in range(6):
                s = web.Stream(h.host, h.port)
                self.assertEqual(s.status, 200)
                streams.append(s)
            for s in streams:
                s.snapshots(1)
            time.sleep(2.5)  # the pages poll: their connections are kept alive between polls
            began = time.monotonic()
            h.proc.send_signal(signal.SIGTERM)
            h.proc.wait(web.PATIENCE)
            took = time.monotonic() - began
            self.assertEqual(h.proc.returncode, 0, h.stderr())
            # The module's last cycle and save take a few ms; a server that waits for the pages'
            # kept-alive connections to send again takes half a second to a second.
            print("stop with 2 pages and 6 streams open: %.0f ms" % (took * 1000),
                  file=sys.stderr)
            self.assertLess(took, 0.45)
        finally:
            for s in streams:
                s.close()
            for p in pages:
                p.quit()
            h.cleanup()


class PageTellsTheTruth(unittest.TestCase):
    def setUp(self):
        self.driver = browser()
        self.wait = WebDriverWait(self.driver, web.PATIENCE, poll_frequency=0.05)

    def tearDown(self):
        self.driver.quit()

    def link(self):
        return self.driver.find_element(By.ID, "link").text

    def test_a_stopped_host_turns_the_page_stale(self):
        h = web.Host(duration="120s")
        try:
            self.driver.get(h.url)
            self.wait.until(lambda d: self.link() == "live")
            time.sleep(0.5)
            h.proc.send_signal(signal.SIGSTOP)
            stopped = time.monotonic()
            try:
                self.wait.until(lambda d: self.link().startswith("stale"))
                self.assertLess(time.monotonic() - stopped, 2.0)
            finally:
                h.proc.send_signal(signal.SIGCONT)
            self.wait.until(lambda d: self.link() == "live")
        finally:
            h.cleanup()

    def test_a_page_open_across_a_restart_can_force_again(self):
        port = free_port()
        first = web.Host("--http", "127.0.0.1:%d" % port, duration="120s")
        second = None
        try:
            self.driver.get(first.url)
            self.wait.until(lambda d: self.link() == "live")
            self.assertEqual(first.stop(), 0)
            second = web.Host("--http", "127.0.0.1:%d" % port, duration="120s")
            self.assertNotEqual(first.token, second.token)
            self.wait.until(lambda d: "restarted" in d.find_element(By.TAG_NAME, "body").text)
            # Reloaded: the page now holds the new run's token.
            self.wait.until(lambda d: d.execute_script("return token;") == second.token)
            self.wait.until(lambda d: self.link() == "live")
            box = self.driver.find_element(By.CSS_SELECTOR, 'input[data-path="LAMP"]')
            box.send_keys("TRUE")
            row = box.find_element(By.XPATH, "ancestor::tr")
            row.find_element(By.XPATH, ".//button[text()='force']").click()
            self.wait.until(lambda d: "forced LAMP" in d.find_element(By.ID, "message").text or
                            d.find_element(By.CSS_SELECTOR, '.value[data-path="LAMP"]')
                            .get_attribute("data-forced") == "true")
            entries = second.get_json("/api/journal")["entries"]
            self.assertEqual([(e["origin"], e["action"], e["path"]) for e in entries],
                             [("web", "force", "LAMP")])
            self.assertIn("LAMP = TRUE", self.driver.find_element(By.ID, "forces").text)
        finally:
            first.cleanup()
            if second:
                second.cleanup()

    def test_button_is_a_press_and_the_trend_has_lanes_and_history(self):
        h = web.Host("--press", "0.3", duration="120s")
        try:
            # Snapshots before the page loads: the page gets them from the host's history.
            time.sleep(3.0)
            loaded = time.time() * 1000
            self.driver.get(h.url)
            self.wait.until(lambda d: self.link() == "live")
            oldest = self.wait.until(lambda d: d.execute_script(
                "return samples.length > 0 ? samples[0].t : 0;"))
            self.assertLess(oldest, loaded - 2500, "no history before the page loaded")
            # BOOL rows as lanes of their own: one label each on the lanes' axis.
            labels = self.wait.until(lambda d: d.execute_script(
                "return lanes ? lanes.getLabels() : null;"))
            self.assertEqual(labels[1:], ["GEN.RUNNING", "BUTTON", "LAMP"])
            self.assertEqual(self.driver.execute_script("return chart.getLabels();")[1:],
                             ["GEN.ON_TIMER.ET", "GEN.OFF_TIMER.ET"])
            value = self.driver.find_element(By.CSS_SELECTOR, '.value[data-path="BUTTON"]')
            # Every text the element is given, however briefly: a press is 300 ms.
            self.driver.execute_script("""
                const el = arguments[0];
                window.texts = [];
                new MutationObserver(() => window.texts.push(el.textContent))
                  .observe(el, {childList: true, characterData: true, subtree: true});
            """, value)
            value.click()  # the generator runs since --press: this press stops it
            self.wait.until(lambda d: d.execute_script(
                "const i = window.texts.indexOf('TRUE');"
                "return i >= 0 && window.texts.indexOf('FALSE', i) > i;"))  # let go by itself
            self.wait.until(lambda d: self.driver.find_element(
                By.CSS_SELECTOR, '.value[data-path="GEN.RUNNING"]').text == "FALSE")
            entries = h.get_json("/api/journal")["entries"]
            self.assertEqual([(e["origin"], e["action"]) for e in entries],
                             [("command line", "press"), ("web", "press")])
            self.wait.until(lambda d: "web" in d.find_element(By.ID, "log").text)
            if SHOTS:
                value.click()  # running again, for the picture
                time.sleep(6)
                self.driver.save_screenshot(os.path.join(SHOTS, "host-web-view.png"))
        finally:
            h.cleanup()


if __name__ == "__main__":
    if MISSING is not None:
        print("skipped: not installed: " + MISSING)
        sys.exit(77)
    unittest.main()
