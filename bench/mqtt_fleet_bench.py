#!/usr/bin/env python3
"""mqtt_fleet_bench.py - a fleet of hosts on one MQTT broker: how long a change takes to reach a
subscriber, how many messages the broker carries, and what it costs the broker and each host;
one host's web view event stream (SSE) as the reference. Reports figures; asserts nothing.

    python3 bench/mqtt_fleet_bench.py PROGRAM [--hosts 50] [--runs 3] [--seconds 20]

The module is bench/st/fleet.st, built once with `PROGRAM build --interval 10ms`: 25 rows, COUNT
changing in every 10 ms cycle and the others every k-th cycle. Each run starts Debian's
mosquitto on a free loopback port, one subscriber (paho-mqtt, on a thread of its own, which only
stamps and keeps each message; decoding comes after the window), then the hosts, each
`PROGRAM run --mqtt ... --mqtt-node hN`, and measures for `--seconds` once every host's NBIRTH
has arrived:
- latency: a metric's arrival at the subscriber minus its timestamp, the cycle stamp of the
  snapshot it changed in (the module's clock in whole milliseconds, so every figure is
  overstated by up to 1 ms, as the web view's), over every row change of every NDATA;
- messages per second at the subscriber (NDATA) and row changes per second;
- CPU (utime + stime over the window, a share of one core) of the broker, of each host (mean
  and greatest) and of the subscriber;
- how often the hosts' data waited for their outgoing queue (their summary lines, whole run).
Then the same for one host alone on the broker, for one host's web view (`--http 0 --trace
all`, the 25 rows) read by one SSE reader in Python, stamped the same way, and the CPU of one
host with neither, the baseline both add to.
Each case is run `--runs` times; the report gives each run's figures and their median and
spread (min-max) as Markdown.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import host_web_support as web  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else float("nan")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, work):
        self.port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        import pwd
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    f"user {pwd.getpwuid(os.getuid()).pw_name}\n"
                    # The subscriber may fall behind by a window's worth of messages.
                    "max_queued_messages 1000000\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto does not listen")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Subscriber:
    """One client on the group's topics: each message stamped on arrival and kept as bytes."""

    def __init__(self, port, group):
        import paho.mqtt.client as mqtt
        self.messages = []
        self.births = set()
        self.client = mqtt.Client(client_id=f"bench-{os.getpid()}", clean_session=True)
        self.client.on_message = self._on_message
        ready = threading.Event()
        self.client.on_subscribe = lambda *a: ready.set()
        self.client.connect("127.0.0.1", port)
        self.client.subscribe(f"spBv1.0/{group}/#", qos=0)
        self.client.loop_start()
        if not ready.wait(10):
            raise RuntimeError("the subscriber could not subscribe")

    def _on_message(self, client, userdata, msg):
        now = time.time_ns()
        kind = msg.topic.split("/")[2]
        if kind == "NBIRTH":
            self.births.add(msg.topic.split("/")[3])
        self.messages.append((now, kind, msg.payload))

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def latencies(messages, rows, t0_ns, t1_ns):
    """(latencies in ms, NDATA count, row changes) of the NDATA that arrived in the window."""
    sys.path.insert(0, os.environ["SPARKPLUG_PYTHON_DIR"])
    import sparkplug_b_pb2 as spb
    out, count, changes = [], 0, 0
    for recv_ns, kind, payload in messages:
        if kind != "NDATA" or not t0_ns <= recv_ns < t1_ns:
            continue
        count += 1
        p = spb.Payload()
        p.ParseFromString(payload)
        for m in p.metrics:
            if m.alias < rows:
                changes += 1
                out.append(recv_ns / 1e6 - m.timestamp)
    return out, count, changes


def start_host(program, module, work, index, *args):
    d = os.path.join(work, f"h{index}")
    os.makedirs(d)
    out = open(os.path.join(d, "stdout.txt"), "w")
    proc = subprocess.Popen([program, "run", "--module", module, "--state", "st", *args],
                            cwd=d, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT)
    out.close()
    return proc


def stop_hosts(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def mqtt_run(program, module, hosts, seconds):
    work = tempfile.mkdtemp(prefix="mqtt_fleet_")
    broker = Broker(work)
    sub = Subscriber(broker.port, "fleet")
    procs = []
    try:
        for i in range(hosts):
            procs.append(start_host(program, module, work, i, "--mqtt",
                                    f"mqtt://127.0.0.1:{broker.port}", "--mqtt-group", "fleet",
                                    "--mqtt-node", f"h{i}"))
        deadline = time.monotonic() + 60
        while len(sub.births) < hosts and time.monotonic() < deadline:
            time.sleep(0.1)
        if len(sub.births) < hosts:
            raise RuntimeError(f"only {len(sub.births)} of {hosts} births arrived")
        time.sleep(2)  # past the births and the first figures
        cpu0 = [cpu_seconds(p.pid) for p in procs]
        b0, s0 = cpu_seconds(broker.proc.pid), time.process_time()
        t0, m0 = time.time_ns(), time.monotonic()
        time.sleep(seconds)
        t1, wall = time.time_ns(), time.monotonic() - m0
        cpu = [(cpu_seconds(p.pid) - c) / wall for p, c in zip(procs, cpu0)]
        broker_cpu = (cpu_seconds(broker.proc.pid) - b0) / wall
        sub_cpu = (time.process_time() - s0) / wall  # this process: the subscriber's thread
    finally:
        stop_hosts(procs)
        sub.close()
        broker.stop()
    lat, count, changes = latencies(sub.messages, 25, t0, t1)
    # Each host's summary line: how often its data waited for the outgoing queue.
    held = 0
    for i in range(hosts):
        with open(os.path.join(work, f"h{i}", "stdout.txt")) as f:
            m = re.search(r"NDATA \((\d+) waited for the queue\)", f.read())
        held += int(m.group(1)) if m else 0
    shutil.rmtree(work, ignore_errors=True)
    return {"p50": percentile(lat, 50), "p99": percentile(lat, 99), "max": max(lat),
            "msgs": count / wall, "changes": changes / wall, "broker": 100 * broker_cpu,
            "host_mean": 100 * statistics.mean(cpu), "host_max": 100 * max(cpu),
            "sub": 100 * sub_cpu, "held": held}


def sse_run(program, module, seconds):
    web.PROGRAM, web.MODULE = program, module
    host = web.Host("--trace", "all")
    try:
        stream = web.Stream(host.host, host.port)
        end = time.monotonic() + 2
        while time.monotonic() < end:
            stream.next_event()
        import json
        lat, events = [], 0
        c0, m0 = host.cpu_seconds(), time.monotonic()
        while time.monotonic() - m0 < seconds:
            name, data, recv_ns = stream.next_event()
            if name == "snapshot":
                events += 1
                lat.append(recv_ns / 1e6 - json.loads(data)["stamp"])
        wall = time.monotonic() - m0
        cpu = (host.cpu_seconds() - c0) / wall
        stream.conn.close()
    finally:
        host.stop()
    return {"p50": percentile(lat, 50), "p99": percentile(lat, 99), "max": max(lat),
            "msgs": events / wall, "changes": float("nan"), "broker": float("nan"),
            "host_mean": 100 * cpu, "host_max": 100 * cpu, "sub": float("nan"),
            "held": float("nan")}


def plain_run(program, module, seconds):
    """A host with neither MQTT nor the web view: the CPU the others add to."""
    work = tempfile.mkdtemp(prefix="mqtt_fleet_")
    proc = start_host(program, module, work, 0)
    try:
        time.sleep(2)
        c0, m0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu = (cpu_seconds(proc.pid) - c0) / (time.monotonic() - m0)
    finally:
        stop_hosts([proc])
        shutil.rmtree(work, ignore_errors=True)
    nan = float("nan")
    return {"p50": nan, "p99": nan, "max": nan, "msgs": nan, "changes": nan, "broker": nan,
            "host_mean": 100 * cpu, "host_max": 100 * cpu, "sub": nan, "held": nan}


COLUMNS = [("p50", "latency p50 ms", "{:.2f}"), ("p99", "p99 ms", "{:.2f}"),
           ("max", "max ms", "{:.1f}"), ("msgs", "messages/s", "{:.0f}"),
           ("changes", "row changes/s", "{:.0f}"), ("broker", "broker CPU %", "{:.1f}"),
           ("host_mean", "host CPU % (mean)", "{:.2f}"), ("host_max", "host CPU % (max)", "{:.2f}"),
           ("sub", "subscriber CPU %", "{:.1f}"),
           ("held", "data held for the queue (all hosts)", "{:.0f}")]


def cell(fmt, v):
    return "-" if v != v else fmt.format(v)


def report(name, runs):
    print(f"\n### {name}\n")
    print("| run | " + " | ".join(c[1] for c in COLUMNS) + " |")
    print("|---" * (len(COLUMNS) + 1) + "|")
    for i, r in enumerate(runs, 1):
        print(f"| {i} | " + " | ".join(cell(f, r[k]) for k, _, f in COLUMNS) + " |")
    med = []
    for k, _, f in COLUMNS:
        vals = [r[k] for r in runs if r[k] == r[k]]
        med.append("-" if not vals else
                   f"{cell(f, statistics.median(vals))} ({cell(f, min(vals))}-{cell(f, max(vals))})")
    print("| median (min-max) | " + " | ".join(med) + " |")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--hosts", type=int, default=50)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--module", help="a module built from bench/st/fleet.st (else built here)")
    a = ap.parse_args()
    program = os.path.abspath(a.program)
    if "SPARKPLUG_PYTHON_DIR" not in os.environ:
        os.environ["SPARKPLUG_PYTHON_DIR"] = os.path.join(
            os.path.dirname(os.path.dirname(program)), "host", "sparkplug")
    build = None
    module = a.module
    if not module:
        build = tempfile.mkdtemp(prefix="mqtt_fleet_module_")
        subprocess.run([program, "build", os.path.join(here, "st", "fleet.st"), "--interval",
                        "10ms", "-o", build], check=True, stdout=subprocess.DEVNULL)
        module = os.path.join(build, "libfleet.so")
    print(f"{os.cpu_count()} CPUs, load {open('/proc/loadavg').read().split()[0]} at start; "
          f"{a.runs} runs of {a.seconds:.0f} s per case")
    try:
        report(f"{a.hosts} hosts on one broker, one subscriber",
               [mqtt_run(program, module, a.hosts, a.seconds) for _ in range(a.runs)])
        report("1 host on the broker, one subscriber",
               [mqtt_run(program, module, 1, a.seconds) for _ in range(a.runs)])
        report("1 host's web view, one SSE reader (the reference)",
               [sse_run(program, module, a.seconds) for _ in range(a.runs)])
        report("1 host without MQTT or web view (CPU baseline)",
               [plain_run(program, module, a.seconds) for _ in range(a.runs)])
    finally:
        if build:
            shutil.rmtree(build, ignore_errors=True)


if __name__ == "__main__":
    main()
