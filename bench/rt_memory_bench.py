"""rt_memory_bench.py - what `metronome run --rt` holds in memory: VmRSS, VmHWM and VmLck from
/proc/PID/status, and the threads. Reports figures; asserts nothing.

    python3 bench/rt_memory_bench.py PROGRAM [--runs 3]

Each run starts `PROGRAM run --rt --http 0` afresh with the carried module, in one of four
cases: idle with the web view alone; with the Modbus server too and both at their bounds of
clients at once (32 event streams, 8 Modbus connections that have each read, the page and the
API asked for); and both again with the kernel's lock on first touch (MCL_ONFAULT) refused
by a seccomp filter (tests/seccomp_faults.py), so that every mapped page is locked at once.
The figures are read after each client was served, with every client still connected. Needs
root (or CAP_IPC_LOCK and CAP_SYS_NICE) and Debian's python3-seccomp. Prints Markdown: min-max over the runs, then each run.
"""

import argparse
import os
import re
import socket
import struct
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import host_web_support as web  # noqa: E402

ALL_AT_ONCE = (sys.executable, os.path.join(here, "..", "tests", "seccomp_faults.py"),
               "no-onfault")


def status_of(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    out = {k: int(re.search(k + r":\s+(\d+) kB", text).group(1)) / 1024
           for k in ("VmRSS", "VmHWM", "VmLck")}
    out["Threads"] = int(re.search(r"Threads:\s+(\d+)", text).group(1))
    return out


def one_run(loaded, prefix):
    args = ("--rt", "--modbus", "127.0.0.1:0") if loaded else ("--rt",)
    host = web.Host(*args, prefix=prefix)
    streams, modbus = [], []
    try:
        host.wait_var("LAMP", lambda r: r["value"] is not None)
        if loaded:
            deadline = time.monotonic() + web.PATIENCE
            port = None
            while port is None and time.monotonic() < deadline:
                m = re.search(rb"modbus: serving [^ ]*:(\d+) ", host.stdout_bytes())
                port = int(m.group(1)) if m else time.sleep(0.05)
            streams = [web.Stream(host.host, host.port) for _ in range(32)]
            for s in streams:
                s.snapshots(1)
            for path in ("/", "/api/vars", "/api/stats", "/api/history", "/metrics"):
                host.request("GET", path, token=False)
            for _ in range(8):
                c = socket.create_connection(("127.0.0.1", port), timeout=web.PATIENCE)
                c.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 2))
                c.recv(64)
                modbus.append(c)
        else:
            time.sleep(2)
        figures = status_of(host.proc.pid)
        if "memory not locked" in host.stderr():
            figures["refused"] = True
        return figures
    finally:
        for s in streams:
            s.close()
        for c in modbus:
            c.close()
        host.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=3)
    a = parser.parse_args()
    web.PROGRAM = a.program
    cases = (("--rt --http, idle", False, ()),
             ("--rt --http --modbus, 32 streams + 8 Modbus clients", True, ()),
             ("--rt --http, idle, MCL_ONFAULT refused", False, ALL_AT_ONCE),
             ("--rt --http --modbus, 32 streams + 8 Modbus clients, MCL_ONFAULT refused", True,
              ALL_AT_ONCE))
    print("| case | VmRSS MiB | VmHWM MiB | VmLck MiB | threads | runs (VmRSS) |")
    print("|---|---|---|---|---|---|")
    for name, loaded, prefix in cases:
        runs = [one_run(loaded, prefix) for _ in range(a.runs)]
        if any(r.get("refused") for r in runs):
            print("| %s | memory locking refused here | | | | |" % name)
            continue

        def span(key, fmt="%.1f"):
            lo, hi = min(r[key] for r in runs), max(r[key] for r in runs)
            return fmt % lo if lo == hi else (fmt + "-" + fmt) % (lo, hi)
        print("| %s | %s | %s | %s | %s | %s |" % (
            name, span("VmRSS"), span("VmHWM"), span("VmLck"), span("Threads", "%d"),
            ", ".join("%.1f" % r["VmRSS"] for r in runs)))


if __name__ == "__main__":
    main()
