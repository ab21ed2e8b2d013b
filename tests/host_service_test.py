"""host_service_test.py - `metronome run` as a service, against a real notification socket.

Each case runs the real program as the service manager would: NOTIFY_SOCKET names a datagram
socket that this test binds and reads (the messages sd_notify sends, each stamped when it
arrives), WATCHDOG_USEC the watchdog's interval. The module is the stall test application
(tests/apps/stall), whose cycle holds while a file named "hold" exists in the state directory:
the cycle thread alone stalls, every other thread of the host goes on.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ["METRONOME_PROGRAM"]
STALL = os.environ["METRONOME_STALL_MODULE"]
PATIENCE = 30.0  # seconds: every wait is bounded by this, generously
WATCHDOG_USEC = 2000000  # pings are due each second


class Service:
    """One `metronome run --service` with a notification socket; messages in arrival order."""

    def __init__(self, *args, watchdog_usec=WATCHDOG_USEC, env=None):
        self.dir = tempfile.mkdtemp(prefix="metronome-service-")
        self.state = os.path.join(self.dir, "state")
        self.socket_path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.socket_path)
        self.sock.settimeout(0.05)
        self.messages = []  # (arrival time, {key: value})
        environment = dict(os.environ)
        environment.pop("JOURNAL_STREAM", None)
        environment["NOTIFY_SOCKET"] = self.socket_path
        if watchdog_usec:
            environment["WATCHDOG_USEC"] = str(watchdog_usec)
        environment.update(env or {})
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        cmd = [PROGRAM, "run", "--module", STALL, "--state", self.state, "--for", "300s"]
        cmd += list(args)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, env=environment)
        self.started = time.monotonic()

    def receive(self, seconds):
        """Collects every message that arrives within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            fields = {}
            for line in data.decode().split("\n"):
                if "=" in line:
                    key, value = line.split("=", 1)
                    fields[key] = value
            self.messages.append((time.monotonic(), fields))

    def wait_for(self, key):
        """Receives until a message with `key` arrives; returns its (time, fields)."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            for m in self.messages:
                if key in m[1]:
                    return m
            if self.proc.poll() is not None:
                self.receive(0.2)
                break
            self.receive(0.1)
        for m in self.messages:
            if key in m[1]:
                return m
        raise AssertionError("no %s; stderr: %s" % (key, self.stderr()))

    def pings(self, since=0.0, until=float("inf")):
        return [t for t, f in self.messages if "WATCHDOG" in f and since <= t < until]

    def stop(self):
        """SIGTERM, as the service manager stops a service; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + PATIENCE
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.receive(0.1)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.receive(0.2)  # what was sent just before the exit
        return self.proc.returncode

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def cycles_in(status):
    match = re.search(r"(\d+) cycles", status)
    if not match:
        raise AssertionError("no cycle count in STATUS=%r" % status)
    return int(match.group(1))


class ServiceNotifications(unittest.TestCase):
    def setUp(self):
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.close()

    def test_ready_after_first_cycle_watchdog_at_cadence_stopping_with_final_save(self):
        s = self.service = Service()
        _, ready = s.wait_for("READY")
        self.assertEqual(ready["READY"], "1")
        # The status sent with READY counts the first cycle already.
        self.assertGreaterEqual(cycles_in(ready["STATUS"]), 1)
        self.assertIn("overruns", ready["STATUS"])
        self.assertIn("lateness", ready["STATUS"])
        s.receive(6.0)
        pings = s.pings()
        self.assertGreaterEqual(len(pings), 4, s.messages)
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        half = WATCHDOG_USEC / 2e6
        # Never before half the interval (less the socket's own jitter), and well before the
        # whole interval would let the manager give up.
        self.assertGreaterEqual(min(gaps), half - 0.05, gaps)
        self.assertLess(max(gaps), 2 * half, gaps)
        statuses = [f["STATUS"] for _, f in s.messages if f.get("STATUS", "").startswith("running")]
        self.assertGreater(cycles_in(statuses[-1]), cycles_in(statuses[0]))

        self.assertEqual(s.stop(), 0, s.stderr())
        stopping_at, stopping = s.wait_for("STOPPING")
        self.assertEqual(stopping["STOPPING"], "1")
        final = [f["STATUS"] for t, f in s.messages if t >= stopping_at and "STATUS" in f]
        self.assertTrue(final[-1].startswith("stopped, final retain save written"), final)
        # The final cycle's save is on disk: COUNT, retained, counts every cycle the run had.
        ran = cycles_in(final[-1])
        decoded = subprocess.run(
            [PROGRAM, "retain", os.path.join(s.state, "retain_buffer_file"), "--module", STALL],
            capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(decoded.returncode, 0, decoded.stdout + decoded.stderr)
        self.assertRegex(decoded.stdout, r"COUNT\D+%d\b" % ran)

    def test_no_watchdog_while_the_cycle_thread_alone_is_held(self):
        s = self.service = Service()
        s.wait_for("READY")
        s.receive(2.5)
        self.assertGreaterEqual(len(s.pings()), 2, s.messages)
        hold = os.path.join(s.state, "hold")
        open(hold, "w").close()
        held_from = time.monotonic()
        # The cycle that finds the file ends at most one period later; the ping due after the
        # last counted cycle may still come up to half an interval (1 s) after it.
        s.receive(1.5)
        quiet_from = time.monotonic()
        s.receive(4.0)
        quiet_until = time.monotonic()
        os.unlink(hold)
        released_at = time.monotonic()
        s.receive(3.0)
        # The control thread went on: its status messages kept coming, the count standing still.
        held = [f["STATUS"] for t, f in s.messages
                if quiet_from <= t < quiet_until and "STATUS" in f]
        self.assertGreaterEqual(len(held), 2, s.messages)
        self.assertEqual(len({cycles_in(x) for x in held}), 1, held)
        # Four seconds, two whole intervals, without a ping; pings again once released.
        self.assertEqual(s.pings(quiet_from, quiet_until), [], (held_from, s.messages))
        after = s.pings(released_at)
        self.assertGreaterEqual(len(after), 1, s.messages)
        self.assertEqual(s.stop(), 0, s.stderr())

    def test_no_watchdog_messages_without_watchdog_usec(self):
        s = self.service = Service(watchdog_usec=None)
        s.wait_for("READY")
        s.receive(2.5)
        self.assertEqual(s.pings(), [])
        self.assertEqual(s.stop(), 0, s.stderr())
        s.wait_for("STOPPING")


class JournalLines(unittest.TestCase):
    """--service, or a journal on the output streams: every line carries its priority."""

    def run_host(self, args, env=None, stdout=None):
        d = tempfile.mkdtemp(prefix="metronome-journal-")
        self.addCleanup(shutil.rmtree, d, True)
        environment = dict(os.environ)
        environment.pop("NOTIFY_SOCKET", None)
        environment.pop("JOURNAL_STREAM", None)
        environment.update(env or {})
        return subprocess.run([PROGRAM, "run", "--state", os.path.join(d, "state")] + args,
                              cwd=d, env=environment, capture_output=True, text=True,
                              timeout=PATIENCE)

    def check_priorities(self, out):
        lines = out.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^<[0-7]>", line)
        cases = [
            # (what the line is, its pattern after the prefix, priority)
            ("the module's warning", r"t=\S+ tick=\d+ log WARNING #0: RETAIN", 4),
            ("a value change", r"t=\S+ tick=\d+ LAMP 0 -> 1", 7),
            ("a press", r"t=\S+ press BUTTON", 6),
            ("the cycle figures", r"cycles: period", 6),
            ("the summary", r"summary: ", 6),
        ]
        for what, pattern, priority in cases:
            with self.subTest(what):
                found = [l for l in lines if re.match(r"^<\d>" + pattern, l)]
                self.assertTrue(found, out)
                self.assertTrue(all(l.startswith("<%d>" % priority) for l in found), found)

    def test_service_flag_prefixes_each_line_with_its_priority(self):
        r = self.run_host(["--service", "--trace", "LAMP", "--press", "0.2", "--for", "1.5s"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_priorities(r.stdout)

    def test_errors_are_err_lines(self):
        r = self.run_host(["--service", "--trace", "LAMPS", "--for", "1s"])
        self.assertEqual(r.returncode, 2)
        self.assertRegex(r.stderr, r"^<3>metronome: unknown variable 'LAMPS'")

    def test_a_journal_on_stdout_turns_prefixes_on(self):
        # JOURNAL_STREAM names the device and inode of the stream the journal reads: here the
        # pipe that this test reads, as the service manager names its socket.
        d = tempfile.mkdtemp(prefix="metronome-journal-")
        self.addCleanup(shutil.rmtree, d, True)
        read_end, write_end = os.pipe()
        st = os.fstat(write_end)
        environment = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        environment["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        proc = subprocess.Popen(
            [PROGRAM, "run", "--state", os.path.join(d, "state"), "--trace", "LAMP", "--press",
             "0.2", "--for", "1.5s"], cwd=d, env=environment, stdout=write_end,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            out = f.read()
        self.assertEqual(proc.wait(timeout=PATIENCE), 0)
        self.check_priorities(out)
        # Without it, the same run prints the plain lines of a pipe.
        r = self.run_host(["--trace", "LAMP", "--for", "0.5s"])
        self.assertRegex(r.stdout, r"^t=")


if __name__ == "__main__":
    unittest.main()
