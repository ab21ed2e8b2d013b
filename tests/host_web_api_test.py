"""host_web_api_test.py - the web view's API against the real host running the real module.

Each endpoint does what it says on the running module (a write starts the generator, a force
holds until released, a trace adds a row to the stream); a change refused for its token,
Origin or Host changes nothing; bad input gets the command line's own message; 20 event
streams at once each get every snapshot on time while the cycles keep their slots; a stalled
client (SIGSTOP) skips to the newest snapshot once it reads again and holds nobody up; idle
connections beyond the server's threads hold none of them; 500 slowloris connections (a request
line, then a header line a second, reconnecting whenever closed) leave /api/stats answering
within a second, the page served and a stream live, with no added cycle overruns. With --rt,
the web view and the Modbus server serving as many clients as they take at once, the host holds
at most 64 MB resident, whether the kernel locks pages as they are touched or (its MCL_ONFAULT
refused through a seccomp filter) every mapped page at once. /metrics reads as a scraper's parser reads
it: counters that grow, cumulative histograms whose +Inf bucket is their count, saves counted,
and failed saves counted (fdatasync failing through a seccomp filter) with none counted as done; it is
read-only and under the same Host and Origin checks as the rest.
"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_web_support as web  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

PERIOD_NS = 100_000_000
MIB = 1024 * 1024
SANITIZED = bool(os.environ.get("METRONOME_SANITIZE"))
DEFAULT_TRACE = {"BUTTON", "LAMP", "GEN.RUNNING", "GEN.ON_TIMER.ET", "GEN.OFF_TIMER.ET"}


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


class ApiTest(unittest.TestCase):
    """A host per test, in a fresh state directory."""

    HOST_ARGS = ()

    def setUp(self):
        self.host = web.Host(*self.HOST_ARGS)

    def tearDown(self):
        status = self.host.stop()
        err = self.host.stderr()
        self.host.cleanup()
        self.assertEqual(status, 0, "the host did not stop cleanly; stderr: " + err)


class Endpoints(ApiTest):
    def test_vars_list_every_row_with_the_traced_values(self):
        listed = subprocess.run([web.PROGRAM, "vars"] + (["--module", web.MODULE] if web.MODULE
                                                         else []),
                                capture_output=True, text=True, check=True).stdout
        paths = [line.split()[1] for line in listed.splitlines()[1:]]
        self.host.wait_var("LAMP", lambda r: r["value"] is not None)
        rows = self.host.get_json("/api/vars")
        self.assertEqual([r["path"] for r in rows], paths)
        self.assertEqual([r["row"] for r in rows], list(range(len(paths))))
        for r in rows:
            self.assertEqual(r["traced"], r["path"] in DEFAULT_TRACE, r)
            self.assertEqual(r["value"] is not None, r["traced"], r)
            self.assertFalse(r["forced"], r)
        by = {r["path"]: r for r in rows}
        self.assertEqual(by["LAMP"]["type"], "BOOL")
        self.assertEqual(by["LAMP"]["value"], "FALSE")
        self.assertEqual(by["GEN.ON_TIMER.ET"]["type"], "TIME")
        self.assertTrue(by["GEN.START_EDGE.M"]["retained"])

    def test_events_follow_the_cycles(self):
        stream = web.Stream(self.host.host, self.host.port)
        self.assertEqual(stream.status, 200)
        snaps = stream.snapshots(12)
        stream.close()
        self.assertEqual(len(snaps), 12)
        self.assertEqual(stream.skipped, 0)
        web.assert_current(self, snaps, "one event per snapshot")
        self.assertEqual(set(snaps[-1]["values"]), DEFAULT_TRACE)
        stamps = [s["stamp"] for s in snaps]
        self.assertEqual(stamps, sorted(set(stamps)), "stamps that do not increase")
        self.assertAlmostEqual((stamps[-1] - stamps[0]) / 11, 100.0, delta=20.0,
                               msg="the stamps are not a period apart: %r" % stamps)

    def test_write_presses_the_button_and_the_generator_runs(self):
        status, reply = self.host.post("write", {"path": "BUTTON", "value": "TRUE"})
        self.assertEqual((status, reply), (200, {"ok": True, "path": "BUTTON"}))
        self.host.wait_var("LAMP", lambda r: r["value"] == "TRUE")
        running = self.host.wait_var("GEN.RUNNING", lambda r: r["value"] == "TRUE")
        self.assertFalse(running["forced"])
        button = self.host.vars()["BUTTON"]
        self.assertEqual((button["value"], button["forced"]), ("TRUE", False),
                         "a write is not a force; the unassigned cell keeps it")

    def test_force_holds_until_release(self):
        status, reply = self.host.post("force", {"path": "LAMP", "value": "1"})
        self.assertEqual(status, 200, reply)
        self.host.wait_var("LAMP", lambda r: r["forced"] and r["value"] == "TRUE")
        time.sleep(0.5)  # five cycles: the program writes FALSE each cycle, the force wins
        lamp = self.host.vars()["LAMP"]
        self.assertEqual((lamp["value"], lamp["forced"]), ("TRUE", True))
        status, reply = self.host.post("release", {"path": "LAMP"})
        self.assertEqual(status, 200, reply)
        self.host.wait_var("LAMP", lambda r: not r["forced"] and r["value"] == "FALSE")

    def test_force_of_an_untraced_row_traces_it(self):
        status, reply = self.host.post("force", {"path": "GEN.ON_TIME", "value": "T#1s500ms"})
        self.assertEqual(status, 200, reply)
        row = self.host.wait_var("GEN.ON_TIME", lambda r: r["forced"])
        self.assertEqual((row["value"], row["number"], row["traced"]), ("1.500s", 1.5, True))

    def test_trace_adds_and_removes_a_row_of_the_stream(self):
        self.assertEqual(self.host.post("trace", {"path": "GEN.WAVE", "traced": True})[0], 200)
        self.host.wait_var("GEN.WAVE", lambda r: r["traced"] and r["value"] == "FALSE")
        stream = web.Stream(self.host.host, self.host.port)
        self.assertIn("GEN.WAVE", stream.snapshots(1)[0]["values"])
        self.assertEqual(self.host.post("trace", {"path": "GEN.WAVE", "traced": False})[0], 200)
        deadline = time.monotonic() + web.PATIENCE
        while time.monotonic() < deadline:
            s = stream.snapshots(1)[0]
            if "GEN.WAVE" not in s["values"]:
                break
        stream.close()
        self.assertNotIn("GEN.WAVE", s["values"])
        self.assertEqual(set(s["values"]), DEFAULT_TRACE)

    def test_stats_give_period_and_tick(self):
        first = self.host.get_json("/api/stats")
        time.sleep(0.5)
        later = self.host.get_json("/api/stats")
        self.assertEqual(first["period_ns"], PERIOD_NS)
        self.assertGreater(later["tick"], first["tick"])
        self.assertGreater(later["snapshots"], first["snapshots"])
        # The module's cycle monitor: cycles go on with the ticks; lateness and execution
        # time are measured figures, the mean never above the maximum.
        self.assertIsNotNone(later["monitor"], "the module's cycle monitor is not served")
        m = later["monitor"]
        self.assertGreater(m["cycles"], first["monitor"]["cycles"])
        self.assertGreaterEqual(m["cycles"], later["tick"] - 1)
        for figure in ("lateness", "exec"):
            self.assertGreater(m[figure + "_max_ns"], 0, figure)
            self.assertLessEqual(m[figure + "_mean_ns"], m[figure + "_max_ns"], figure)

    def test_log_gives_the_start_warning_and_then_nothing_new(self):
        deadline = time.monotonic() + web.PATIENCE
        while time.monotonic() < deadline:
            log = self.host.get_json("/api/log?level=1&from=0")
            if log["messages"]:
                break
            time.sleep(0.05)
        self.assertEqual(log["name"], "WARNING")

        def own(messages):
            """The texts, less the cycle monitor's overrun warnings (a loaded or instrumented
            machine may have the cycle miss periods; they are warnings too)."""
            return [m["text"] for m in messages if not m["text"].startswith("Cycle overrun: ")]

        self.assertEqual(own(log["messages"]), ["RETAIN memory invalid - defaults used"],
                         "a fresh state directory")
        self.assertEqual([m["id"] for m in log["messages"]], list(range(len(log["messages"]))))
        self.assertEqual(log["next"], len(log["messages"]))
        again = self.host.get_json("/api/log?level=1&from=%d" % log["next"])
        self.assertEqual(own(again["messages"]), [])
        self.assertEqual([m["id"] for m in again["messages"]],
                         list(range(log["next"], again["next"])), "messages given twice or lost")
        self.assertEqual(self.host.get_json("/api/log?level=0")["messages"], [])


# Values the command line refuses: the API must refuse them with the same message.
BAD_VALUES = [("NOPE", "1"), ("LAMP", "2"), ("LAMP", "yes"), ("GEN.ON_TIME", "4"),
              ("GEN.ON_TIMER.PHASE", "128"), ("GEN.ON_TIME", "T#4q")]


class Refusals(ApiTest):
    def assert_nothing_changes(self):
        """Half a second of cycles with BUTTON and LAMP as they were and nothing forced."""
        time.sleep(0.5)
        v = self.host.vars()
        self.assertEqual((v["BUTTON"]["value"], v["LAMP"]["value"]), ("FALSE", "FALSE"))
        self.assertEqual([p for p, r in v.items() if r["forced"]], [])

    def test_bad_values_get_the_command_lines_message(self):
        for path, value in BAD_VALUES:
            with self.subTest(path=path, value=value):
                cli = subprocess.run(
                    [web.PROGRAM, "run", "--for", "1s", "--state", os.path.join(self.host.dir, "x"),
                     "--force", "%s=%s" % (path, value)] +
                    (["--module", web.MODULE] if web.MODULE else []),
                    capture_output=True, text=True)
                self.assertEqual(cli.returncode, 2, cli.stderr)
                expected = cli.stderr.strip().removeprefix("metronome: ")
                for what in ("write", "force"):
                    status, reply = self.host.post(what, {"path": path, "value": value})
                    self.assertEqual((status, reply), (400, {"error": expected}))
        self.assert_nothing_changes()

    def test_changes_without_the_token_or_from_elsewhere_change_nothing(self):
        self.host.wait_var("LAMP", lambda r: r["value"] is not None)
        press = {"path": "BUTTON", "value": "TRUE"}
        cases = [
            ("no token", dict(token=False)),
            ("wrong token", dict(token=False, headers={"X-Metronome-Token": "0" * 32})),
            ("token as a query", dict(token=False)),
            ("other site", dict(headers={"Origin": "http://attacker.example"})),
            ("other port", dict(headers={"Origin": "http://127.0.0.1:%d" % (self.host.port + 1)})),
            ("rebound name", dict(headers={"Host": "attacker.example:%d" % self.host.port})),
        ]
        for name, kw in cases:
            with self.subTest(name):
                path = "/api/write"
                if name == "token as a query":
                    path += "?token=" + self.host.token
                status, _, body = self.host.request("POST", path, press, **kw)
                self.assertEqual(status, 403, body)
                self.assertIn("error", json.loads(body))
        for what in ("force", "release", "trace"):
            status, _ = self.host.post(what, {"path": "LAMP", "value": "1", "traced": False},
                                       token=False)
            self.assertEqual(status, 403)
        self.assert_nothing_changes()
        # A rebound page cannot read the page (and its token) either.
        status, _, body = self.host.request(
            "GET", "/", headers={"Host": "attacker.example:%d" % self.host.port})
        self.assertEqual(status, 403)
        self.assertNotIn(self.host.token.encode(), body)

    def test_bad_requests(self):
        cases = [
            ("POST", "/api/force", b'{"path": "LAMP", "value": ', 400, "JSON object"),
            ("POST", "/api/force", b'"LAMP=1"', 400, "JSON object"),
            ("POST", "/api/force", b'{"path": "NAME", "value": "' + b"x" * 8192 + b'"}', 413,
             "too large"),
            ("POST", "/api/reboot", b"{}", 404, "no such resource"),
            ("GET", "/api/nothing", None, 404, "no such resource"),
            ("GET", "/api/log?level=7", None, 400, "level must be 0-3"),
        ]
        for method, path, body, status, message in cases:
            with self.subTest(path=path, status=status):
                got, headers, reply = self.host.request(method, path, body)
                self.assertEqual(got, status, reply[:200])
                self.assertIn(message, json.loads(reply)["error"])
        self.assert_nothing_changes()


class ManyStreams(ApiTest):
    # The cycle thread SCHED_FIFO, as a plant runs it: whatever else a loaded machine runs
    # cannot then make a cycle late, and what is left to see is what serving the streams costs
    # it (a lock it waits on, work put on it). Where --rt is refused, the host says so and the
    # cycle thread competes with the rest of the machine.
    HOST_ARGS = ("--rt",)

    def test_twenty_streams_each_get_every_snapshot_and_the_cycles_keep_their_slots(self):
        clients, count = 20, 50  # five seconds of snapshots each
        results, skipped, errors = [None] * clients, [0] * clients, []
        before = self.host.get_json("/api/stats")

        def read(i):
            try:
                s = web.Stream(self.host.host, self.host.port)
                results[i] = s.snapshots(count)
                skipped[i] = s.skipped
                s.close()
            except Exception as e:  # reported below, on the test's thread
                errors.append(repr(e))

        threads = [threading.Thread(target=read, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(web.PATIENCE * 2)
        self.assertEqual(errors, [])
        self.assertFalse(any(t.is_alive() for t in threads), "a stream stalled")
        # Every stream carried the same events: none lost one that the others got, none lagged
        # far enough to be moved ahead.
        self.assertEqual(skipped, [0] * clients)
        common = set.intersection(*({s["tick"] for s in snaps} for snaps in results))
        lo, hi = min(common), max(common)
        for i, snaps in enumerate(results):
            self.assertEqual(len(snaps), count, "client %d" % i)
            web.assert_current(self, snaps, "client %d" % i)
            self.assertEqual([s["tick"] for s in snaps if lo <= s["tick"] <= hi], sorted(common),
                             "client %d lost events the others got" % i)
        # Every cycle of the run so far started within one period of its slot.
        after = self.host.get_json("/api/stats")
        longest = max(results, key=len)
        late = web.late_cycles(longest, PERIOD_NS)
        self.assertLess(max(late), PERIOD_NS, "a cycle started a whole period late")
        self.assertIsNotNone(after["monitor"], "the module's cycle monitor is not served")
        self.assertEqual(after["monitor"]["overruns"], before["monitor"]["overruns"])
        # A stream whose client left ends at its next write.
        deadline = time.monotonic() + web.PATIENCE
        while time.monotonic() < deadline and self.host.get_json("/api/stats")["streams"] > 0:
            time.sleep(0.1)
        self.assertEqual(self.host.get_json("/api/stats")["streams"], 0, "streams left open")


class Streams(ApiTest):
    def test_streams_beyond_the_bound_are_refused(self):
        streams = [web.Stream(self.host.host, self.host.port) for _ in range(32)]
        try:
            self.assertTrue(all(s.status == 200 for s in streams))
            extra = web.Stream(self.host.host, self.host.port)
            self.assertEqual(extra.status, 503)
            extra.close()
            self.assertEqual(self.host.get_json("/api/stats")["streams"], 32)
        finally:
            for s in streams:
                s.close()

    def test_stalled_client_skips_to_the_newest_and_holds_nobody_up(self):
        # Every row traced makes each event large, so the small buffers fill in seconds.
        for row in self.host.get_json("/api/vars"):
            self.host.post("trace", {"path": row["path"], "traced": True})
        self.host.wait_var("GEN.EN", lambda r: r["traced"])
        out = os.path.join(self.host.dir, "stalled.txt")
        child = web.stream_process(self.host.url, out, rcvbuf=4096)
        healthy = web.Stream(self.host.host, self.host.port)
        try:
            deadline = time.monotonic() + web.PATIENCE
            while time.monotonic() < deadline and " snapshot " not in read_text(out):
                time.sleep(0.05)
            child.send_signal(signal.SIGSTOP)
            stopped = healthy.snapshots(50)  # five seconds while the client is stopped
            child.send_signal(signal.SIGCONT)
            resumed = healthy.snapshots(20)
        finally:
            child.send_signal(signal.SIGCONT)
            child.terminate()
            child.wait(web.PATIENCE)
            healthy.close()
        self.assertEqual(healthy.skipped, 0, "the stopped client held the healthy one up")
        web.assert_current(self, stopped + resumed, "the healthy client")
        lines = read_text(out).splitlines()
        self.assertEqual(lines[0], "status 200")
        events = [line.split(" ", 2) for line in lines[1:]]
        skips = [json.loads(e[2])["skipped"] for e in events if e[1] == "skipped"]
        self.assertTrue(skips, "the stalled client never skipped ahead")
        # After its skip it is at the present: within a few ticks of the healthy client.
        after_skip = [json.loads(e[2])["tick"] for e in events[events.index(
            next(e for e in events if e[1] == "skipped")) + 1:] if e[1] == "snapshot"]
        self.assertTrue(after_skip, "no snapshot after the skip")
        self.assertGreaterEqual(after_skip[0], resumed[0]["tick"] - 5,
                                "after the skip the client was still behind")

    def test_idle_connections_beyond_the_threads_hold_none(self):
        # Connections that send nothing wait in the intake, not on a connection thread: more of
        # them than there are threads must neither lose a request nor grow the host.
        self.host.wait_var("LAMP", lambda r: r["value"] is not None)
        idle = []
        for _ in range(70):
            s = socket.create_connection((self.host.host, self.host.port), timeout=5)
            idle.append(s)
        try:
            threads_before = self.host.threads()
            t0 = time.monotonic()
            stats = self.host.get_json("/api/stats")
            self.assertGreater(stats["tick"], 0)
            self.assertLess(time.monotonic() - t0, web.PATIENCE)
            self.assertLessEqual(self.host.threads(), threads_before + 2)
        finally:
            for s in idle:
                s.close()


ATTACKER = "127.0.0.2"


class Slowloris:
    """`count` connections, each sending a request line and then one header line a second, as the
    slowloris attack does; a connection the server closes is opened again at once, so that
    `count` are always trying. Runs on a thread of its own until stop().

    The attack comes from another loopback address (127.0.0.2) than the test's own requests: the
    server bounds the connections waiting per address, so an attacker's new connections push out
    its own oldest, never a client's of another address. From one shared address a client's
    request would race the attacker's reconnects, hundreds a second, for the same few places."""

    def __init__(self, host, port, count):
        self.addr = (host, port)
        self.count = count
        self.head = ("GET / HTTP/1.1\r\nHost: %s:%d\r\n" % (host, port)).encode()
        self.opened = 0
        self.closed_by_server = 0
        self.answers = {}  # first answer line of a closed connection -> how many
        self.running = True
        self.socks = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self):
        s = socket.create_connection(self.addr, timeout=5, source_address=(ATTACKER, 0))
        s.sendall(self.head)
        s.setblocking(False)
        self.opened += 1
        return s

    def closed(self, s):
        """True when the server has closed `s` (its answer, if any, is noted)."""
        try:
            data = s.recv(4096)
        except BlockingIOError:
            return False
        except OSError:
            data = b""
        if data:
            line = data.split(b"\r\n", 1)[0].decode(errors="replace")
            self.answers[line] = self.answers.get(line, 0) + 1
        return True

    def run(self):
        while self.running and len(self.socks) < self.count:
            self.socks.append(self.connect())
        while self.running:
            t0 = time.monotonic()
            for i, s in enumerate(self.socks):
                if not self.running:
                    break
                try:
                    if self.closed(s):
                        raise ConnectionError
                    s.send(b"X-Trickle: y\r\n")
                except OSError:
                    s.close()
                    self.closed_by_server += 1
                    try:
                        self.socks[i] = self.connect()
                    except OSError:
                        self.socks[i] = socket.socket()  # tried again in the next round
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))

    def stop(self):
        self.running = False
        self.thread.join(web.PATIENCE)
        for s in self.socks:
            s.close()


class SlowClients(ApiTest):
    def overruns(self):
        return self.host.get_json("/api/stats")["monitor"]["overruns"]

    def test_slowloris_leaves_the_api_the_page_and_a_stream_served(self):
        self.host.wait_var("LAMP", lambda r: r["value"] is not None)
        quiet_from = self.overruns()
        time.sleep(10)
        quiet = self.overruns() - quiet_from

        attack = Slowloris(self.host.host, self.host.port, 500)
        try:
            deadline = time.monotonic() + web.PATIENCE
            while attack.opened < 500 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(attack.opened, 500, "the attack could not connect")
            time.sleep(2)  # every connection is trickling now
            attack_from = self.overruns()
            t_attack = time.monotonic()

            times = []
            for _ in range(100):
                t0 = time.monotonic()
                stats = self.host.get_json("/api/stats")
                times.append(time.monotonic() - t0)
                self.assertGreater(stats["tick"], 0)
            times.sort()
            p50, p99 = times[49], times[98]

            status, _, page = self.host.request("GET", "/", token=False)
            self.assertEqual(status, 200)
            self.assertIn(self.host.token.encode(), page)
            stream = web.Stream(self.host.host, self.host.port)
            try:
                self.assertEqual(stream.status, 200)
                snaps = stream.snapshots(20)
            finally:
                stream.close()
            self.assertEqual(len(snaps), 20, "the stream ended under the attack")
            web.assert_current(self, snaps, "a stream under the attack")
            # As long again as the quiet window, for the overruns.
            time.sleep(max(0.0, 10 - (time.monotonic() - t_attack)))
            attacked = self.overruns() - attack_from
            connections = self.host.get_json("/api/stats")["connections"]
        finally:
            attack.stop()
        print("500 slowloris: /api/stats p50 %.1f ms, p99 %.1f ms, max %.1f ms; attack opened "
              "%d connections, %d closed by the server %s; server %s; overruns %d quiet, %d "
              "attacked (10 s each)" % (p50 * 1e3, p99 * 1e3, times[-1] * 1e3, attack.opened,
                                        attack.closed_by_server, attack.answers, connections,
                                        quiet, attacked))
        self.assertLess(p99, 1.0, "p99 of /api/stats under the attack")
        # The slow connections were held off, not served.
        self.assertGreater(connections["evicted"] + connections["timed_out"], 0)
        self.assertLessEqual(attacked, quiet + 2, "the attack cost the cycle overruns")

    def test_a_request_trickled_for_longer_than_its_deadline_is_closed(self):
        """A header line every half second: each read is prompt, the request never ends. It gets
        408 and the connection is closed at the request's deadline (5 s), not held."""
        s = socket.create_connection((self.host.host, self.host.port), timeout=web.PATIENCE)
        s.sendall(("GET /api/stats HTTP/1.1\r\nHost: %s\r\n" % self.host.authority).encode())
        t0 = time.monotonic()
        answer = b""
        try:
            while time.monotonic() - t0 < web.PATIENCE:
                try:
                    s.sendall(b"X-Trickle: y\r\n")
                except OSError:
                    break
                s.settimeout(0.5)
                try:
                    data = s.recv(4096)
                    if not data:
                        break
                    answer += data
                except socket.timeout:
                    pass
            took = time.monotonic() - t0
        finally:
            s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:200])
        self.assertGreaterEqual(took, 4.5)
        self.assertLess(took, 15)


def scrape(host):
    """The families of /metrics by name, as a scraper's parser gives them."""
    status, headers, body = host.request("GET", "/metrics", token=False)
    if status != 200:
        raise AssertionError("GET /metrics: HTTP %d %r" % (status, body[:200]))
    if headers.get("Content-Type") != "text/plain; version=0.0.4; charset=utf-8":
        raise AssertionError("Content-Type %r" % headers.get("Content-Type"))
    return {f.name: f for f in text_string_to_metric_families(body.decode())}


def value(families, name, sample=None):
    """The value of `sample` (default: the family's only sample) of family `name`."""
    samples = families[name].samples
    if sample is None:
        assert len(samples) == 1, samples
        return samples[0].value
    return next(s.value for s in samples if s.name == sample and "le" not in s.labels)


def buckets(family):
    """[(le, cumulative count)] in the order served."""
    return [(float(s.labels["le"]), s.value) for s in family.samples if s.name.endswith("_bucket")]




def with_faults(faults):
    """The prefix that runs the host with `faults` (seccomp_faults.py) made in the kernel."""
    return (sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "seccomp_faults.py"), faults)


class Metrics(ApiTest):
    def test_a_scraper_reads_growing_counters_and_cumulative_histograms(self):
        self.host.wait_var("LAMP", lambda r: r["value"] is not None)
        first = scrape(self.host)
        time.sleep(2.5)  # a save a second, ten cycles a second
        second = scrape(self.host)
        for name, kind in (("metronome_cycles", "counter"),
                           ("metronome_cycle_overruns", "counter"),
                           ("metronome_retain_saves", "counter"),
                           ("metronome_retain_save_failures", "counter"),
                           ("metronome_cycle_period_seconds", "gauge"),
                           ("metronome_cycle_lateness_seconds", "histogram"),
                           ("metronome_cycle_execution_seconds", "histogram")):
            self.assertEqual(second[name].type, kind, name)
            self.assertTrue(second[name].documentation, name + " has no HELP")
        self.assertEqual(value(second, "metronome_cycle_period_seconds"), PERIOD_NS / 1e9)
        self.assertGreaterEqual(value(second, "metronome_cycles") - value(first, "metronome_cycles"),
                                15, "2.5 s of 100 ms cycles")
        self.assertGreater(value(second, "metronome_retain_saves"),
                           value(first, "metronome_retain_saves"))
        self.assertEqual(value(second, "metronome_retain_save_failures"), 0)
        for name in ("metronome_cycle_lateness_seconds", "metronome_cycle_execution_seconds"):
            for families in (first, second):
                b = buckets(families[name])
                les = [le for le, _ in b]
                counts = [n for _, n in b]
                self.assertEqual(les, sorted(les), name + ": bounds out of order")
                self.assertEqual(les[-1], float("inf"), name + ": no +Inf bucket last")
                self.assertEqual(counts, sorted(counts), name + ": buckets not cumulative")
                count = value(families, name, name + "_count")
                self.assertEqual(counts[-1], count, name + ": +Inf is not the count")
                self.assertGreater(value(families, name, name + "_sum"), 0)
            self.assertGreater(value(second, name, name + "_count"),
                               value(first, name, name + "_count"))
            self.assertGreater(value(second, name, name + "_sum"),
                               value(first, name, name + "_sum"))
        # Every cycle was measured after the first: the count follows the cycles.
        self.assertLessEqual(value(second, "metronome_cycle_lateness_seconds",
                                   "metronome_cycle_lateness_seconds_count"),
                             value(second, "metronome_cycles"))

    def test_metrics_are_read_only_and_checked_as_every_request(self):
        cases = (("no token needed to read", "GET", {}, False, 200),
                 ("a rebound name", "GET", {"Host": "attacker.example:%d" % self.host.port},
                  False, 403),
                 ("another origin", "GET", {"Origin": "http://attacker.example"}, False, 403),
                 ("a change, token and all", "POST", {}, True, 404),
                 ("a change without the token", "POST", {}, False, 403))
        for name, method, headers, token, status in cases:
            with self.subTest(name):
                got, _, body = self.host.request(method, "/metrics", body=b"" if method == "POST"
                                                 else None, headers=headers, token=token)
                self.assertEqual(got, status, body[:200])


class FailedSaves(unittest.TestCase):
    def test_saves_that_fail_at_the_disk_are_counted_and_none_as_done(self):
        host = web.Host(prefix=with_faults("fdatasync-eio"))
        try:
            host.wait_var("LAMP", lambda r: r["value"] is not None)
            first = scrape(host)
            time.sleep(2.5)
            second = scrape(host)
            host.stop()
            err = host.stderr()
        finally:
            host.cleanup()
        self.assertIn("sync retain_buffer_file.tmp error: 5", err)
        self.assertGreater(value(second, "metronome_retain_save_failures"),
                           value(first, "metronome_retain_save_failures"))
        self.assertEqual(value(second, "metronome_retain_saves"), 0)


class LockedMemory(unittest.TestCase):
    """`metronome run --rt --http --modbus` under as many clients as its servers take at once."""

    RESIDENT_BOUND = 64 * MIB
    STREAMS = 32  # the web view's bound: every stream holds a connection thread
    MODBUS_CLIENTS = 8  # the Modbus server's default bound

    def serve_everyone(self, host):
        """Every kind of client the host has, at their bounds at once; the memory then."""
        deadline = time.monotonic() + web.PATIENCE
        port = None
        while port is None and time.monotonic() < deadline:
            m = re.search(rb"modbus: serving [^ ]*:(\d+) ", host.stdout_bytes())
            port = int(m.group(1)) if m else time.sleep(0.05)
        self.assertIsNotNone(port, "the Modbus server never started: " + host.stderr())
        streams = [web.Stream(host.host, host.port) for _ in range(self.STREAMS)]
        modbus = [socket.create_connection(("127.0.0.1", port), timeout=web.PATIENCE)
                  for _ in range(self.MODBUS_CLIENTS)]
        try:
            self.assertEqual([s.status for s in streams], [200] * self.STREAMS)
            for s in streams:
                self.assertEqual(len(s.snapshots(1)), 1)
            for path in ("/", "/api/vars", "/api/stats", "/api/log?level=1", "/api/journal",
                         "/api/history"):
                status, _, body = host.request("GET", path, token=False)
                self.assertEqual(status, 200, path)
            self.assertEqual(host.post("write", {"path": "BUTTON", "value": True})[0], 200)
            read = struct.pack(">HHHBBHH", 7, 0, 6, 1, 3, 0, 2)  # two holding registers
            for c in modbus:
                c.sendall(read)
                self.assertEqual(c.recv(64)[:9], struct.pack(">HHHBBB", 7, 0, 7, 1, 3, 4))
            stats = host.get_json("/api/stats")
            self.assertLessEqual(stats["connections"]["threads"],
                                 self.STREAMS + 8, "the connection pool passed its bound")
            return host.memory()
        finally:
            for s in streams:
                s.close()
            for c in modbus:
                c.close()

    def test_rt_with_both_servers_holds_at_most_64_mb_resident(self):
        # A seccomp filter makes the kernel refuse the lock on first touch, as one older than
        # Linux 4.4 does: the host then locks every page mapped, and what bounds it is the
        # threads' stacks and the malloc arenas it allows itself.
        cases = (("pages locked as they are touched", ()),
                 ("every mapped page locked at once", with_faults("no-onfault")))
        for name, prefix in cases:
            with self.subTest(name):
                if prefix and SANITIZED:
                    self.skipTest("a sanitizer's shadow memory cannot be faulted in whole")
                host = web.Host("--rt", "--modbus", "127.0.0.1:0", prefix=prefix)
                try:
                    memory = self.serve_everyone(host)
                    refused = re.search(r"--rt: .*memory not locked.*", host.stderr())
                    self.assertEqual(host.stop(), 0, host.stderr())
                finally:
                    host.cleanup()
                if refused:
                    self.skipTest("this process may not lock its memory: " + refused.group(0))
                if SANITIZED:
                    # The clients were served on the bounded stacks; the sizes say nothing
                    # (shadow memory), and AddressSanitizer ignores mlockall.
                    continue
                self.assertGreater(memory["VmLck"], 0, "--rt locked nothing")
                self.assertLessEqual(memory["VmRSS"], self.RESIDENT_BOUND, memory)
                self.assertLessEqual(memory["VmHWM"], self.RESIDENT_BOUND, memory)


if __name__ == "__main__":
    unittest.main()
