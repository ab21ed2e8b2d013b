#!/usr/bin/env python3
"""modbus_reference_server.py - the reference of the Modbus benchmark: pymodbus's own TCP server
serving the same coils and holding registers as the host's server.

It reads the register images that `bench_modbus_host --serve feed` writes on its stdout, one
line per snapshot ("S <cycle stamp> C <coils as 0/1> R <registers...>"), into pymodbus
datastores, and times the age of the values of each read against the cycle's stamp, on the
same monotonic clock. Prints "port N" once serving; on SIGTERM, or when the feed ends, writes
the ages (ns, one a line) to the file given as its only argument.
"""
import asyncio
import logging
import signal
import sys
import threading
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

ages = []
stamp = [-1]  # the cycle stamp of the image the datastores hold


class TimedBlock(ModbusSequentialDataBlock):
    def getValues(self, address, count=1):  # noqa: N802 (pymodbus's name)
        if stamp[0] > 0:
            ages.append(time.monotonic_ns() - stamp[0])
        return super().getValues(address, count)


def feed(coils, holding, first, done):
    for line in sys.stdin:
        f = line.split()
        if len(f) < 5 or f[0] != "S" or f[2] != "C" or f[4] != "R":
            continue
        bits = [1 if c == "1" else 0 for c in f[3]]
        regs = [int(x) for x in f[5:]]
        if len(coils.values) < len(bits):
            coils.values.extend([0] * (len(bits) - len(coils.values)))
        if len(holding.values) < len(regs):
            holding.values.extend([0] * (len(regs) - len(holding.values)))
        coils.values[: len(bits)] = bits
        holding.values[: len(regs)] = regs
        stamp[0] = int(f[1])
        first.set()
    done()


async def main(ages_path):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    coils = TimedBlock(0, [0])
    holding = TimedBlock(0, [0])
    first = threading.Event()
    threading.Thread(target=feed, args=(coils, holding, first,
                                        lambda: loop.call_soon_threadsafe(stop.set)),
                     daemon=True).start()
    await loop.run_in_executor(None, first.wait)
    slave = ModbusSlaveContext(co=coils, hr=holding, zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=slave, single=True),
                             address=("127.0.0.1", 0), loop=loop, backlog=64)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print(f"port {server.server.sockets[0].getsockname()[1]}", flush=True)
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    task.cancel()
    with open(ages_path, "w") as f:
        f.write("".join(f"{a}\n" for a in ages))


if __name__ == "__main__":
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # closed connections at the end
    asyncio.run(main(sys.argv[1]))
