"""host_web_support.py - running `metronome run --http` from tests and talking to its web view.

The host is run as its users run it: as a program, in a directory of its own, with --http 0
(any free port); the address and the token are read from the line it prints at start. HTTP
goes through http.client, so a test controls every header it sends. Run as a program, this
file is also a stand-alone event-stream reader that tests can stop and continue with signals:

    python3 host_web_support.py stream URL OUTFILE [RCVBUF]

writes one line per event to OUTFILE: "<receive ns> <event name> <data>".
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

PROGRAM = os.environ.get("METRONOME_PROGRAM", "")
MODULE = os.environ.get("METRONOME_MODULE", "")
PATIENCE = 30.0  # seconds: every wait in these tests is bounded by this, generously


class Host:
    """One `metronome run --http 0` in a fresh directory; stopped (SIGTERM) by stop()."""

    def __init__(self, *args, duration="300s", prefix=()):
        """`prefix` runs before the program and execs it (seccomp_faults.py, say)."""
        self.dir = tempfile.mkdtemp(prefix="metronome-web-")
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        # --http 0 (any free port) unless the test names the address itself.
        http = [] if "--http" in args else ["--http", "0"]
        cmd = [*prefix, PROGRAM, "run", *http, "--state", os.path.join(self.dir, "state"),
               "--for", duration]
        if MODULE:
            cmd += ["--module", MODULE]
        cmd += list(args)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        deadline = time.monotonic() + PATIENCE
        match = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            match = re.search(rb"web view (http://\S+/) token ([0-9a-f]{32})", self.stdout_bytes())
            if match:
                break
            time.sleep(0.02)
        if not match:
            self.stop()
            raise RuntimeError("the host printed no web view line; stderr: " + self.stderr())
        self.url = match.group(1).decode()
        self.token = match.group(2).decode()
        parsed = urllib.parse.urlparse(self.url)
        self.host, self.port = parsed.hostname, parsed.port
        self.authority = "%s:%d" % (self.host, self.port)

    def stdout_bytes(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        """Stops the host and returns its exit status (None when it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    # ---- requests ----

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, headers dict, body bytes). `body` may be bytes, str or a JSON value."""
        h = {}
        if token:
            h["X-Metronome-Token"] = self.token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        if headers:
            h.update(headers)
        conn = http.client.HTTPConnection(self.host, self.port, timeout=PATIENCE)
        try:
            conn.request(method, path, body=body, headers=h)
            res = conn.getresponse()
            return res.status, dict(res.getheaders()), res.read()
        finally:
            conn.close()

    def get_json(self, path):
        status, _, body = self.request("GET", path, token=False)
        if status != 200:
            raise AssertionError("GET %s: HTTP %d %r" % (path, status, body))
        return json.loads(body)

    def post(self, what, body, **kw):
        """(status, parsed JSON reply) of POST /api/<what>."""
        status, _, reply = self.request("POST", "/api/" + what, body, **kw)
        return status, json.loads(reply)

    def vars(self):
        return {r["path"]: r for r in self.get_json("/api/vars")}

    def wait_var(self, path, ok, patience=PATIENCE):
        """The row of `path` once ok(row) holds; AssertionError after `patience` seconds."""
        deadline = time.monotonic() + patience
        row = None
        while time.monotonic() < deadline:
            row = self.vars()[path]
            if ok(row):
                return row
            time.sleep(0.02)
        raise AssertionError("%s never reached the state asked for; last %r" % (path, row))

    def threads(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))

    def memory(self):
        """The host's VmRSS, VmHWM and VmLck in bytes, as /proc/PID/status gives them."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            text = f.read()
        return {k: int(re.search(k + r":\s+(\d+) kB", text).group(1)) * 1024
                for k in ("VmRSS", "VmHWM", "VmLck")}

    def cpu_seconds(self):
        """User + system CPU time of the host so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / tick


class Stream:
    """An event stream read on the caller's thread: next_event() gives (name, data, recv_ns)."""

    def __init__(self, host, port, headers=None, rcvbuf=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(PATIENCE)
        sock.connect((host, port))
        self.conn = http.client.HTTPConnection(host, port, timeout=PATIENCE)
        self.conn.sock = sock
        self.conn.request("GET", "/api/events", headers=headers or {})
        self.response = self.conn.getresponse()
        self.status = self.response.status
        self.skipped = 0  # snapshots the server passed over because this reader lagged

    def next_event(self):
        """The next event as (name, data, receive time in ns); None at the stream's end."""
        name, data = "message", []
        while True:
            line = self.response.readline()
            if not line:
                return None
            line = line.decode().rstrip("\n")
            if line == "":
                if data:
                    return name, "\n".join(data), time.time_ns()
                name = "message"
                continue
            if line.startswith(":"):
                continue
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)

    def snapshots(self, count):
        """The next `count` snapshot events, parsed, each with "recv_ns" added."""
        out = []
        while len(out) < count:
            e = self.next_event()
            if e is None:
                break
            if e[0] == "snapshot":
                s = json.loads(e[1])
                s["recv_ns"] = e[2]
                out.append(s)
            elif e[0] == "skipped":
                self.skipped += json.loads(e[1])["skipped"]
        return out

    def close(self):
        self.conn.close()


def assert_current(test, snaps, what, slack=3):
    """Ticks that increase with at most `slack` missing between two events: the feed passes
    over a snapshot only when it fell behind (a loaded or instrumented host), never more."""
    ticks = [s["tick"] for s in snaps]
    steps = [b - a for a, b in zip(ticks, ticks[1:])]
    test.assertTrue(all(1 <= d <= 1 + slack for d in steps), "%s: ticks %r" % (what, ticks))


def late_cycles(snapshots, period_ns):
    """Lateness of each snapshot's cycle stamp against the slot its tick has on the first
    snapshot's time line, in ns: a cycle that overran pushes the stamps after it later."""
    first = snapshots[0]
    return [(s["stamp"] - first["stamp"]) * 1e6 - (s["tick"] - first["tick"]) * period_ns
            for s in snapshots]


def _stream_to_file(url, out_path, rcvbuf):
    parsed = urllib.parse.urlparse(url)
    stream = Stream(parsed.hostname, parsed.port, rcvbuf=rcvbuf)
    with open(out_path, "w") as out:
        out.write("status %d\n" % stream.status)
        out.flush()
        while True:
            e = stream.next_event()
            if e is None:
                return
            out.write("%d %s %s\n" % (e[2], e[0], e[1]))
            out.flush()


def stream_process(url, out_path, rcvbuf=0):
    """A child process reading the event stream into out_path (see the module's doc)."""
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "stream", url, out_path,
                             str(rcvbuf)])


def browser_available():
    """None when Chromium, its driver and Selenium are all present; else what is missing."""
    missing = [p for p in ("chromium", "chromedriver") if shutil.which(p) is None]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return ", ".join(missing) if missing else None


if __name__ == "__main__" and len(sys.argv) >= 4 and sys.argv[1] == "stream":
    _stream_to_file(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
