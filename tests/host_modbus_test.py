#!/usr/bin/env python3
"""host_modbus_test.py - `metronome run --modbus` against real Modbus clients.

The real host runs the carried module; pymodbus and mbpoll talk to it over loopback as an HMI
would. What is checked: LAMP read as a coil follows the wave, a written BUTTON starts the
generator and is refused without --modbus-write, each exception code, sixteen clients polling
every 10 ms leave the cycle on time, garbage at the port leaves the server answering, silent
connections (as many as the places, and far more) cannot keep a good client out, and function
codes 0x80-0xFF get the exception pymodbus's own server gives.

Run by ctest, one case per process: host_modbus_test.py ModbusHost.<case>. The program comes
from METRONOME_PROGRAM; MODBUS_POLL_SECONDS sets how long the load case polls (default 10).
"""
import json
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ConnectionException

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_process import HostProcess  # noqa: E402

METRONOME = os.environ.get("METRONOME_PROGRAM", "metronome")
POLL_SECONDS = float(os.environ.get("MODBUS_POLL_SECONDS", "10"))
PERIOD_S = 0.1  # the carried module's cycle

ILLEGAL_FUNCTION, ILLEGAL_DATA_ADDRESS, ILLEGAL_DATA_VALUE = 1, 2, 3


def modbus_map(*args):
    """`metronome modbus-map` as {path: (table, address, count)}."""
    out = subprocess.run([METRONOME, "modbus-map", *args], check=True, capture_output=True,
                         text=True).stdout
    entries = {}
    for line in out.splitlines()[1:]:
        f = line.split()
        if len(f) >= 4 and f[0] in ("coil", "holding"):
            entries[f[3]] = (f[0], int(f[1]), int(f[2]))
    return entries


class Host(HostProcess):
    """One `metronome run` in a directory of its own, serving Modbus on a port the system picks."""

    def __init__(self, *args, prefix=(), listen="127.0.0.1:0"):
        super().__init__([*prefix, METRONOME, "run", "--state", "st", "--modbus", listen, *args],
                         "host_modbus_")
        self.port = None
        deadline = time.monotonic() + 20
        while self.port is None and time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(r"modbus: serving [^ ]*:(\d+) ", self.output())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.02)


def client(port):
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not c.connect():
        raise AssertionError(f"cannot connect to port {port}")
    return c


def coil(c, address):
    r = c.read_coils(address, 1, slave=1)
    if r.isError():
        raise AssertionError(f"read of coil {address} failed: {r}")
    return int(r.bits[0])


def registers(c, address, count):
    r = c.read_holding_registers(address, count, slave=1)
    if r.isError():
        raise AssertionError(f"read of registers {address}+{count} failed: {r}")
    return list(r.registers)


def exception_code(response):
    """The exception code of a pymodbus response, or None when it is not an exception."""
    return getattr(response, "exception_code", None) if response.isError() else None


def mbpoll(port, *args):
    return subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-1", "-o", "2", "-p", str(port),
                           *args], capture_output=True, text=True, timeout=30)


def wait_for(predicate, limit_s, step_s=0.05):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step_s)
    return predicate()


def cycle_lines(output):
    """(cycle stamp seconds, tick) of each snapshot line the host printed."""
    return [(float(t), int(k)) for t, k in re.findall(r"^t=([0-9.]+)s tick=(\d+) ", output, re.M)]


def missed_periods(lines, start_s, end_s):
    """Periods without a cycle between two moments, from the cycle stamps and ticks printed:
    each cycle counts one tick, so stamps that advance more periods than ticks count the
    periods lost. (The module's own cycle monitor, once it counts overruns, says this exactly.)"""
    window = [(t, k) for t, k in lines if start_s <= t <= end_s]
    if len(window) < 2:
        raise AssertionError(f"no cycles printed between {start_s} s and {end_s} s")
    (t0, k0), (t1, k1) = window[0], window[-1]
    return round((t1 - t0) / PERIOD_S) - (k1 - k0), k1 - k0


def start_generator(test, c, m, on_ms=300, off_ms=300):
    """Writes ON_TIME and OFF_TIME (TIME: signed ms in two registers), then BUTTON TRUE."""
    for name, ms in (("GEN.ON_TIME", on_ms), ("GEN.OFF_TIME", off_ms)):
        r = c.write_registers(m[name][1], [ms >> 16 & 0xFFFF, ms & 0xFFFF], slave=1)
        test.assertFalse(r.isError(), f"write of {name}: {r}")
        test.assertTrue(wait_for(lambda: registers(c, m[name][1], 2) == [0, ms], 5),
                        f"{name} never read back as {ms} ms")
    r = c.write_coil(m["BUTTON"][1], True, slave=1)
    test.assertFalse(r.isError(), f"write of BUTTON: {r}")


def raw_answer(port, frame, limit_s=5):
    """What the server sends back to `frame` on a connection of its own: one whole answer (its
    header's length), or what came before the connection closed or `limit_s` passed."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit_s) as s:
        s.sendall(frame)
        data = b""
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if len(data) >= 6 and len(data) >= 6 + struct.unpack(">H", data[4:6])[0]:
                break
            try:
                chunk = s.recv(300)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return data


class PymodbusServer:
    """pymodbus's own TCP server on a free port, on a thread of its own, as the reference; it
    ends with the test's process."""

    def __init__(self):
        import asyncio
        import logging
        from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                        ModbusSlaveContext)
        from pymodbus.server.async_io import ModbusTcpServer
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
        store = ModbusSlaveContext(co=ModbusSequentialDataBlock(0, [0] * 64),
                                   hr=ModbusSequentialDataBlock(0, [0] * 64))
        context = ModbusServerContext(slaves=store, single=True)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.loop = asyncio.new_event_loop()
        self.server = None
        started = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = ModbusTcpServer(context, address=("127.0.0.1", self.port))
            self.loop.call_soon(started.set)
            self.loop.run_until_complete(self.server.serve_forever())

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        started.wait(10)
        if not wait_for(lambda: self._listening(), 10):
            raise AssertionError("pymodbus's server did not start")

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False


class ModbusHost(unittest.TestCase):
    def setUp(self):
        self.map = modbus_map()
        self.hosts = []
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for h in self.hosts:
            h.close()

    def host(self, *args, **kw):
        h = Host(*args, **kw)
        self.hosts.append(h)
        self.assertIsNotNone(h.port, f"the server never said where it listens: {h.output()}"
                                     f"{h.errors()}")
        return h

    def client(self, port):
        c = client(port)
        self.clients.append(c)
        return c

    def test_lamp_follows_the_wave_and_a_written_button_starts_it(self):
        h = self.host("--modbus-write")
        c = self.client(h.port)
        lamp, running = self.map["LAMP"][1], self.map["GEN.RUNNING"][1]
        self.assertEqual(self.map["LAMP"][0], "coil")
        for _ in range(10):  # nothing runs before the button
            self.assertEqual((coil(c, lamp), coil(c, running)), (0, 0))
            time.sleep(0.1)
        start_generator(self, c, self.map)
        self.assertTrue(wait_for(lambda: coil(c, running) == 1, 5), "the generator did not start")

        # LAMP, sampled every 20 ms for 3 s, changes with the 300 ms / 300 ms wave.
        changes, last = [], coil(c, lamp)
        end = time.monotonic() + 3
        while time.monotonic() < end:
            v = coil(c, lamp)
            if v != last:
                changes.append(time.monotonic())
                last = v
            time.sleep(0.02)
        self.assertGreaterEqual(len(changes), 4, "LAMP hardly changed")
        gaps = [b - a for a, b in zip(changes, changes[1:])]
        for g in gaps:
            self.assertTrue(0.1 <= g <= 1.5, f"LAMP changed after {g:.3f} s, not about 0.3 s: "
                                             f"{gaps}")

        # mbpoll reads the coil by its 1-based reference and sees both values.
        seen = set()
        deadline = time.monotonic() + 10
        while seen != {"0", "1"} and time.monotonic() < deadline:
            r = mbpoll(h.port, "-t", "0", "-r", str(lamp + 1), "-c", "1", "127.0.0.1")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            seen.update(re.findall(rf"^\[{lamp + 1}\]:\s+([01])\s*$", r.stdout, re.M))
            time.sleep(0.05)
        self.assertEqual(seen, {"0", "1"}, "mbpoll did not see LAMP change")

        status, out, err = h.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("BUTTON 0 -> 1", out)
        self.assertRegex(out, r"modbus: \d+ requests \(0 exceptions, 3 values written\)")
        # Rows are traced for the server but shown only when watched: OFF_TIMER.PT changed.
        self.assertNotRegex(out, r"tick=\d+ GEN\.OFF_TIMER\.PT ")

    def test_writes_are_refused_without_modbus_write(self):
        h = self.host()
        c = self.client(h.port)
        button, on_time = self.map["BUTTON"][1], self.map["GEN.ON_TIME"][1]
        self.assertEqual(exception_code(c.write_coil(button, True, slave=1)), ILLEGAL_FUNCTION)
        self.assertEqual(exception_code(c.write_registers(on_time, [0, 300], slave=1)),
                         ILLEGAL_FUNCTION)
        r = mbpoll(h.port, "-t", "0", "-r", str(button + 1), "127.0.0.1", "1")
        self.assertNotEqual(r.returncode, 0, "mbpoll's write was accepted: " + r.stdout)
        self.assertIn("Illegal function", r.stdout + r.stderr)
        time.sleep(1)
        self.assertEqual(coil(c, button), 0)
        self.assertEqual(coil(c, self.map["GEN.RUNNING"][1]), 0)
        self.assertEqual(registers(c, on_time, 2), [0, 4000])
        status, out, err = h.stop()
        self.assertEqual(status, 0, err)
        self.assertNotIn("BUTTON 0 -> 1", out)
        self.assertRegex(out, r"modbus: \d+ requests \(3 exceptions, 0 values written\)")

    def test_each_exception_code(self):
        h = self.host("--modbus-write")
        c = self.client(h.port)
        m = self.map
        coils = max(a + n for t, a, n in m.values() if t == "coil")
        regs = max(a + n for t, a, n in m.values() if t == "holding")
        phase, on_time = m["GEN.ON_TIMER.PHASE"], m["GEN.ON_TIME"]
        self.assertEqual(on_time[2], 2)
        cases = [
            ("read coil past the last", lambda: c.read_coils(coils, 1, slave=1),
             ILLEGAL_DATA_ADDRESS),
            ("read registers running past the last",
             lambda: c.read_holding_registers(regs - 1, 2, slave=1), ILLEGAL_DATA_ADDRESS),
            ("write a coil that is not mapped", lambda: c.write_coil(coils, True, slave=1),
             ILLEGAL_DATA_ADDRESS),
            ("write one register of a TIME", lambda: c.write_register(on_time[1], 5, slave=1),
             ILLEGAL_DATA_ADDRESS),
            ("write into the middle of a TIME",
             lambda: c.write_registers(on_time[1] + 1, [0, 5], slave=1), ILLEGAL_DATA_ADDRESS),
            ("write 300 into a SINT", lambda: c.write_register(phase[1], 300, slave=1),
             ILLEGAL_DATA_VALUE),
            ("read 126 registers", lambda: c.read_holding_registers(0, 126, slave=1),
             ILLEGAL_DATA_VALUE),
            ("read input registers", lambda: c.read_input_registers(0, 1, slave=1),
             ILLEGAL_FUNCTION),
            ("read discrete inputs", lambda: c.read_discrete_inputs(0, 1, slave=1),
             ILLEGAL_FUNCTION),
        ]
        for name, request, code in cases:
            with self.subTest(name):
                self.assertEqual(exception_code(request()), code)
        self.assertEqual(registers(c, on_time[1], 2), [0, 4000], "a refused write changed it")
        status, out, err = h.stop()
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rf"\({len(cases)} exceptions, 0 values written\)")

    def test_little_word_order_sends_the_low_register_first(self):
        h = self.host("--modbus-word-order", "little", "--modbus-write")
        c = self.client(h.port)
        on_time = self.map["GEN.ON_TIME"][1]
        self.assertEqual(registers(c, on_time, 2), [4000, 0])
        self.assertFalse(c.write_registers(on_time, [70000 & 0xFFFF, 70000 >> 16], slave=1)
                         .isError())
        self.assertTrue(wait_for(lambda: registers(c, on_time, 2) == [70000 & 0xFFFF, 1], 5))
        status, out, err = h.stop()
        self.assertEqual(status, 0, err)

    def test_vars_json_and_a_map_file_give_the_addresses_served(self):
        rows = json.loads(subprocess.run([METRONOME, "vars", "--json"], check=True,
                                         capture_output=True, text=True).stdout)
        self.assertEqual({r["path"]: (r["modbus"]["table"], r["modbus"]["address"],
                                      r["modbus"]["count"]) for r in rows if "modbus" in r},
                         self.map)
        work = tempfile.mkdtemp(prefix="host_modbus_map_")
        try:
            path = os.path.join(work, "plant.csv")
            with open(path, "w") as f:
                f.write("path,table,address\nBUTTON,coil,0\nLAMP,coil,5\nGEN.ON_TIME,holding,10\n")
            rows = json.loads(subprocess.run([METRONOME, "vars", "--json", "--modbus-map", path],
                                             check=True, capture_output=True, text=True).stdout)
            self.assertEqual({r["path"]: r["modbus"] for r in rows if "modbus" in r}, {
                "BUTTON": {"table": "coil", "address": 0, "count": 1},
                "LAMP": {"table": "coil", "address": 5, "count": 1},
                "GEN.ON_TIME": {"table": "holding", "address": 10, "count": 2}})
            h = self.host("--modbus-map", path)
            c = self.client(h.port)
            self.assertEqual(registers(c, 10, 2), [0, 4000])
            self.assertEqual(coil(c, 5), 0)
            self.assertEqual(exception_code(c.read_coils(self.map["LAMP"][1], 1, slave=1)),
                             ILLEGAL_DATA_ADDRESS)
            self.assertEqual(exception_code(c.read_coils(0, 6, slave=1)), ILLEGAL_DATA_ADDRESS)
            status, out, err = h.stop()
            self.assertEqual(status, 0, err)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_sixteen_clients_polling_add_no_missed_periods(self):
        # The cycle thread SCHED_FIFO (--rt), as a plant runs it: whatever else a loaded machine
        # runs cannot then make it miss periods, in either window, and what is left to see is
        # what serving the clients costs it. Where --rt is refused the host says so on standard
        # error and the cycle thread competes with the rest of the machine.
        h = self.host("--rt", "--modbus-write", "--modbus-clients", "17")
        c = self.client(h.port)
        start_generator(self, c, self.map)  # the timers' ET rows print a line each cycle
        t_start = time.monotonic()

        def host_time():  # seconds on the host's t= scale (it prints t=0 at its start)
            return time.monotonic() - t_start + elapsed_at_start

        lines = cycle_lines(h.output())
        elapsed_at_start = lines[-1][0] if lines else 0.0
        time.sleep(POLL_SECONDS)  # quiet: the reference
        quiet_end = host_time()

        lamp = self.map["LAMP"][1]
        et = self.map["GEN.ON_TIMER.ET"][1]
        stop = threading.Event()
        counts, failures = [0] * 16, []

        def poll(i):
            # The clients stand for other machines: at the lowest priority they take no CPU time
            # from the cycle, and what is left to see is what serving them costs.
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), 19)
            try:
                cl = client(h.port)
            except AssertionError as e:
                failures.append(f"client {i}: {e}")
                return
            try:
                next_at = time.monotonic()
                while not stop.is_set():
                    a = cl.read_coils(lamp, 1, slave=1)
                    b = cl.read_holding_registers(et, 2, slave=1)
                    if a.isError() or b.isError():
                        failures.append(f"client {i}: {a} {b}")
                        return
                    counts[i] += 2
                    next_at += 0.01
                    time.sleep(max(0.0, next_at - time.monotonic()))
            except Exception as e:  # a connection closed or timed out
                failures.append(f"client {i}: {e}")
            finally:
                cl.close()

        threads = [threading.Thread(target=poll, args=(i,)) for i in range(16)]
        load_start = host_time()
        for t in threads:
            t.start()
        time.sleep(POLL_SECONDS)
        load_end = host_time()
        stop.set()
        for t in threads:
            t.join(30)
        self.assertEqual(failures, [])
        # Each client kept polling, a pair of requests a second on average at least: at the
        # lowest priority on a loaded machine they get little processor time, so no more is asked.
        for i, n in enumerate(counts):
            self.assertGreaterEqual(n, POLL_SECONDS * 2, f"client {i} made only {n} requests")

        status, out, err = h.stop()
        self.assertEqual(status, 0, err)
        lines = cycle_lines(out)
        quiet, quiet_cycles = missed_periods(lines, elapsed_at_start + 0.5, quiet_end)
        loaded, loaded_cycles = missed_periods(lines, load_start + 0.5, load_end)
        print(f"missed periods: {quiet} in {quiet_cycles} cycles quiet, {loaded} in "
              f"{loaded_cycles} cycles with 16 clients ({sum(counts)} requests)")
        # A little slack: the two windows lie at different times of a machine others share.
        self.assertLessEqual(loaded, quiet + max(2, loaded_cycles // 50),
                             f"the polling clients cost the cycle {loaded} periods in "
                             f"{loaded_cycles} cycles ({quiet} in {quiet_cycles} without them)")
        self.assertRegex(out, r"from 17 connections \(0 closed for a newer one")
        # The module's own count over the whole run agrees.
        m = re.search(r"^cycles: period 100 ms, (\d+) cycles, (\d+) overruns", out, re.M)
        self.assertIsNotNone(m, "no cycle monitor line: " + out[-500:])
        cycles, overruns = int(m.group(1)), int(m.group(2))
        self.assertLessEqual(overruns, quiet + max(2, cycles // 50),
                             f"the cycle monitor counted {overruns} overruns in {cycles} cycles")

    def test_garbage_at_the_port_leaves_it_answering(self):
        h = self.host()
        rng = random.Random(19)
        read = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 2)
        for i in range(300):
            s = socket.create_connection(("127.0.0.1", h.port), timeout=5)
            kind = i % 4
            if kind == 0:  # random bytes
                s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400))))
            elif kind == 1:  # a request cut short
                s.sendall(read[:rng.randrange(1, len(read))])
            elif kind == 2:  # a header announcing more than a request can hold
                s.sendall(struct.pack(">HHHB", 1, 0, rng.randrange(255, 65536), 1) + b"\x03")
            else:  # a request, then a reset before the answer is read
                s.sendall(read)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        c = self.client(h.port)
        self.assertEqual(coil(c, self.map["LAMP"][1]), 0)
        r = mbpoll(h.port, "-t", "4", "-r", str(self.map["GEN.ON_TIME"][1] + 1), "-c", "2",
                   "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNone(h.proc.poll(), "the host ended")
        status, out, err = h.stop()
        self.assertEqual(status, 0, err)

    def test_a_full_server_closes_the_connection_idle_longest(self):
        h = self.host("--modbus-clients", "2")
        quiet, busy = self.client(h.port), self.client(h.port)
        lamp = self.map["LAMP"][1]
        self.assertEqual(coil(quiet, lamp), 0)
        time.sleep(0.05)
        self.assertEqual(coil(busy, lamp), 0)
        third = self.client(h.port)
        self.assertEqual(coil(third, lamp), 0, "a third connection was kept out")
        self.assertEqual(coil(busy, lamp), 0)
        try:
            kept = not quiet.read_coils(lamp, 1, slave=1).isError()
        except ConnectionException:
            kept = False
        self.assertFalse(kept, "the connection idle longest was kept")
        status, out, err = h.stop()
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"from [34] connections \(1 closed for a newer one")

    def test_silent_connections_cannot_keep_a_good_client_out(self):
        """The lockout repro: silent connections (nc with nothing to send) fill every place;
        mbpoll and pymodbus must still read, each read within a second, with the cycle on time."""
        holding = self.map["GEN.ON_TIME"][1]
        for silent in (8, 100):
            with self.subTest(silent=silent):
                h = self.host()
                held = [socket.create_connection(("127.0.0.1", h.port), timeout=5)
                        for _ in range(silent)]
                time.sleep(0.2)
                r = mbpoll(h.port, "-t", "4", "-r", str(holding + 1), "-c", "1", "127.0.0.1")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                times = []
                end = time.monotonic() + 3
                while time.monotonic() < end:
                    # New silent connections keep coming while the good client reads.
                    held.append(socket.create_connection(("127.0.0.1", h.port), timeout=5))
                    time.sleep(0.02)
                    t0 = time.monotonic()
                    c = client(h.port)
                    try:
                        self.assertEqual(registers(c, holding, 2), [0, 4000])
                    finally:
                        c.close()
                    times.append(time.monotonic() - t0)
                times.sort()
                print(f"{silent} silent connections: {len(times)} reads, connect and read p50 "
                      f"{times[len(times) // 2] * 1e3:.1f} ms, p99 "
                      f"{times[int(len(times) * 0.99)] * 1e3:.1f} ms, max {times[-1] * 1e3:.1f} ms")
                self.assertLess(times[-1], 1.0, f"a good read took {times[-1]:.3f} s")
                for s in held:
                    s.close()
                status, out, err = h.stop()
                self.assertEqual(status, 0, err)
                m = re.search(r"^cycles: period 100 ms, (\d+) cycles, (\d+) overruns", out, re.M)
                self.assertIsNotNone(m, "no cycle monitor line: " + out[-500:])
                cycles, overruns = int(m.group(1)), int(m.group(2))
                print(f"cycle monitor: {overruns} overruns in {cycles} cycles")
                self.assertLessEqual(overruns, max(2, cycles // 50),
                                     f"the attack cost the cycle {overruns} overruns")
                m = re.search(r"from (\d+) connections \((\d+) closed for a newer one, (\d+) "
                              r"closed before a first request", out)
                self.assertIsNotNone(m, out[-500:])
                self.assertGreaterEqual(int(m.group(2)) + int(m.group(3)), silent)

    def test_high_function_codes_get_the_exception_pymodbus_gives(self):
        """Function codes 0x80-0xFF, each as a bare code and with a body: the answer carries the
        exception bit (the code itself, ILLEGAL FUNCTION), byte for byte as pymodbus's server
        answers the same bytes."""
        reference = PymodbusServer()
        h = self.host()
        for function in (0x80, 0x81, 0x83, 0x90, 0xAB, 0xFF):
            for body in (b"", b"\x00\x00\x00\x01"):
                frame = struct.pack(">HHHBB", 0x1234, 0, 2 + len(body), 1, function) + body
                ours, theirs = raw_answer(h.port, frame), raw_answer(reference.port, frame)
                self.assertEqual(ours, struct.pack(">HHHBBB", 0x1234, 0, 3, 1, function, 1),
                                 f"function 0x{function:02X}: {ours.hex(' ')}")
                self.assertEqual(ours, theirs, f"function 0x{function:02X}")
        status, out, err = h.stop()
        self.assertEqual(status, 0, err)

    def test_address_in_use_is_refused_before_the_start(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        h = Host(listen=f"127.0.0.1:{busy.getsockname()[1]}")
        self.hosts.append(h)
        status, out, err = h.stop()
        busy.close()
        self.assertEqual(status, 2)
        self.assertIn("Address already in use", err)
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists(os.path.join(h.dir, "st", "retain_buffer_file")))

    def test_server_thread_is_not_real_time_under_rt(self):
        if subprocess.run(["chrt", "-f", "10", "true"], capture_output=True).returncode != 0:
            self.skipTest("SCHED_FIFO not permitted here")
        # --rt makes the cycle thread real-time; chrt makes every thread of the process so.
        for name, args, prefix, fifo_threads in (("--rt", ("--rt",), (), 1),
                                                 ("chrt -f 10", (), ("chrt", "-f", "10"), 4)):
            with self.subTest(name):
                h = self.host(*args, prefix=prefix)
                c = self.client(h.port)
                self.assertEqual(coil(c, self.map["LAMP"][1]), 0)  # the server thread runs
                policies = {}
                for tid in os.listdir(f"/proc/{h.proc.pid}/task"):
                    with open(f"/proc/{h.proc.pid}/task/{tid}/comm") as f:
                        policies.setdefault(f.read().strip(), []).append(
                            os.sched_getscheduler(int(tid)))
                self.assertEqual(policies.get("modbus"), [os.SCHED_OTHER], policies)
                self.assertGreaterEqual(policies.get("metronome", []).count(os.SCHED_FIFO),
                                        fifo_threads, f"{name} had no effect: {policies}")
                c.close()
                self.clients.remove(c)
                status, out, err = h.stop()
                self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
