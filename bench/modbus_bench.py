#!/usr/bin/env python3
"""modbus_bench.py - the Modbus server's figures beside pymodbus's own server.

Each run starts the bench module at 1 ms under bench_modbus_host, served either by the host's
server ("ours") or by pymodbus's (bench/modbus_reference_server.py, fed every snapshot), and
drives it with bench_modbus_load (libmodbus clients) through four phases:
  quiet      4 s, no client: the cycle's lateness without load
  16 clients 8 s, each polling coils and registers every 10 ms: latency, lateness, value age
  1 client   3 s, polling every 10 ms: latency
  flat out   3 s, one client back to back: requests per second
and, with --one-cpu CPU, a run of each server with only the flat-out phase in which the host,
pymodbus's process and the client all run on that one processor (taskset): the rate without
a wake-up crossing between processors, which bounds the rate of a client that waits for each
answer when server and client run on different ones.
Lateness comes from the module's own monotonic stamp of each cycle against the timer's
schedule; the age of a value is the answer's time minus the stamp of the cycle it comes from.

  bench/modbus_bench.py BUILD_MODULES_DIR [--runs 3] [--json FILE] [--one-cpu CPU]

Prints a Markdown table: the figure of every run, in the order of the runs.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PHASES = (("quiet", 4, None), ("poll16", 8, (16, 10000)), ("poll1", 3, (1, 10000)),
          ("flat", 3, (1, 0)))


def quantile(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def lateness(stamps_path, start_ns, end_ns):
    """Lateness (us) of the cycles stamped between two moments, and the periods without one."""
    with open(stamps_path) as f:
        head = f.readline().split()
        origin, period = int(head[1]), int(head[3])
        stamps = [int(x) for x in f if start_ns <= int(x) <= end_ns]
    late, ks = [], []
    for s in stamps:
        k = (s - origin) // period
        late.append((s - origin - k * period) / 1000)
        ks.append(k)
    missed = (ks[-1] - ks[0] + 1 - len(set(ks))) if ks else 0
    return late, missed


def read_numbers(path):
    with open(path) as f:
        return [int(x) for x in f if x.strip()]


def one_run(modules, server, work, policy, phases=PHASES, cpu=None):
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    module = os.path.join(modules, "libcontrol_module_bench.so")
    host_cmd = pin + [os.path.join(modules, "bench_modbus_host"), "--module", module, "--serve",
                "ours" if server == "ours" else "feed", "--out", work,
                "--policy", policy]
    ages_path = os.path.join(work, "ages.txt")
    if server == "ours":
        host = subprocess.Popen(host_cmd, stdout=subprocess.PIPE, text=True)
        port_from = host
        ref = None
    else:
        host = subprocess.Popen(host_cmd, stdout=subprocess.PIPE)
        ref = subprocess.Popen(pin + [sys.executable, os.path.join(HERE, "modbus_reference_server.py"),
                                ages_path], stdin=host.stdout, stdout=subprocess.PIPE, text=True)
        host.stdout.close()
        port_from = ref
    line = port_from.stdout.readline()
    if not line.startswith("port "):
        raise RuntimeError(f"{server}: no port announced: {line!r}")
    port = int(line.split()[1])
    load = os.path.join(modules, "bench_modbus_load")
    figures, windows = {}, {}
    for name, seconds, clients in phases:
        start = time.monotonic_ns()
        if clients is None:
            time.sleep(seconds)
        else:
            n, interval = clients
            out = subprocess.run(pin + [load, "--port", str(port), "--clients", str(n),
                                  "--interval-us", str(interval), "--seconds", str(seconds),
                                  "--coils", "8", "--registers", "6"],
                                 capture_output=True, text=True, check=True).stdout
            figures[name] = json.loads(out)
        windows[name] = (start, time.monotonic_ns())
    host.send_signal(signal.SIGTERM)
    host.wait(60)
    if ref is not None:
        ref.send_signal(signal.SIGTERM)
        ref.wait(60)
    if cpu is not None:
        return figures
    stamps = os.path.join(work, "stamps.txt")
    for name in ("quiet", "poll16"):
        a, b = windows[name]
        late, missed = lateness(stamps, a + 200_000_000, b)  # after the clients are up
        figures[f"late_{name}"] = {"p50": quantile(late, 0.5), "p99": quantile(late, 0.99),
                                   "max": max(late) if late else float("nan"),
                                   "cycles": len(late), "missed": missed}
    ages = [a / 1000 for a in read_numbers(ages_path)]
    figures["age_us"] = {"p50": quantile(ages, 0.5), "p99": quantile(ages, 0.99),
                         "n": len(ages)}
    return figures


def summary(values, fmt="{:.0f}"):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    return ", ".join(fmt.format(v) for v in values)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("modules")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--json")
    p.add_argument("--policy", default="other", choices=("other", "fifo"),
                   help="the cycle thread's class (fifo: SCHED_FIFO 80, as a real-time host)")
    p.add_argument("--one-cpu", type=int, default=None,
                   help="also run the flat-out phase with every process on this processor")
    args = p.parse_args()
    runs = {"ours": [], "pymodbus": []}
    one_cpu = {"ours": [], "pymodbus": []}
    for i in range(args.runs):
        for server in runs:  # alternating, so that a change of load hits both alike
            with tempfile.TemporaryDirectory() as work:
                print(f"modbus bench: run {i + 1}, {server}", file=sys.stderr)
                runs[server].append(one_run(args.modules, server, work, args.policy))
            if args.one_cpu is not None:
                with tempfile.TemporaryDirectory() as work:
                    print(f"modbus bench: run {i + 1}, {server}, one processor", file=sys.stderr)
                    one_cpu[server].append(one_run(args.modules, server, work, args.policy,
                                                   PHASES[-1:], args.one_cpu))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": runs, "one_cpu": one_cpu}, f, indent=1)

    def row(label, get, fmt="{:.0f}"):
        cells = [summary([get(r) for r in runs[s]], fmt) for s in ("ours", "pymodbus")]
        print(f"| {label} | {cells[0]} | {cells[1]} |")

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    cls = "SCHED_FIFO 80" if args.policy == "fifo" else "SCHED_OTHER"
    print(f"Each cell: the figure of each of {args.runs} runs, in order; the bench module at 1 ms cycles, its cycle thread "
          f"{cls}, every row served; a poll reads 8 coils, then the 6 holding registers; load "
          f"average at the end {load}.\n")
    print("| figure | metronome (libmodbus) | pymodbus server |")
    print("|---|---|---|")
    row("latency p50, 1 client polling every 10 ms (us)", lambda r: r["poll1"]["latency_us"]["p50"])
    row("latency p99, 1 client polling every 10 ms (us)", lambda r: r["poll1"]["latency_us"]["p99"])
    row("latency p50, 16 clients polling every 10 ms (us)",
        lambda r: r["poll16"]["latency_us"]["p50"])
    row("latency p99, 16 clients polling every 10 ms (us)",
        lambda r: r["poll16"]["latency_us"]["p99"])
    row("requests/s, 1 client back to back", lambda r: r["flat"]["rate"])
    if args.one_cpu is not None:
        cells = [summary([r["flat"]["rate"] for r in one_cpu[s]]) for s in ("ours", "pymodbus")]
        print(f"| requests/s, 1 client back to back, server and client on one processor | "
              f"{cells[0]} | {cells[1]} |")
    ratio = [o["flat"]["rate"] / y["flat"]["rate"] for o, y in zip(runs["ours"], runs["pymodbus"])
             if y["flat"]["rate"]]
    print(f"| requests/s back to back, ours / pymodbus's (run by run) | "
          f"{', '.join(f'{x:.2f}' for x in ratio)} | |")
    row("failed requests, all phases",
        lambda r: sum(r[k]["errors"] for k in ("poll16", "poll1", "flat")))
    row("age of the values served p50, 16 clients (us)", lambda r: r["age_us"]["p50"])
    row("age of the values served p99, 16 clients (us)", lambda r: r["age_us"]["p99"])
    row("cycle lateness p50, no client (us)", lambda r: r["late_quiet"]["p50"], "{:.1f}")
    row("cycle lateness p50, 16 clients (us)", lambda r: r["late_poll16"]["p50"], "{:.1f}")
    row("cycle lateness p99, no client (us)", lambda r: r["late_quiet"]["p99"], "{:.1f}")
    row("cycle lateness p99, 16 clients (us)", lambda r: r["late_poll16"]["p99"], "{:.1f}")
    row("cycle lateness max, no client (us)", lambda r: r["late_quiet"]["max"])
    row("cycle lateness max, 16 clients (us)", lambda r: r["late_poll16"]["max"])
    row("missed periods, no client (4 s)", lambda r: r["late_quiet"]["missed"])
    row("missed periods, 16 clients (8 s)", lambda r: r["late_poll16"]["missed"])


if __name__ == "__main__":
    main()
