#!/usr/bin/env bash
# The Modbus server's figures beside pymodbus's own server (`make bench-modbus`): latency with 1
# and 16 clients, requests per second, the age of the values served, and the cycle's lateness
# with and without 16 polling clients. Reported, never asserted; about 3 minutes for 3 runs.
#
#   scripts/bench-modbus.sh            3 runs, the Markdown table on standard output
#   RUNS=5 scripts/bench-modbus.sh     more runs
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMETRONOME_BENCH=ON \
    -DMETRONOME_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_modbus_host bench_modbus_load \
    control_module_bench >/dev/null
mkdir -p "$build/results"
# Debian's interpreter, which has Debian's pymodbus.
/usr/bin/python3 "$root/bench/modbus_bench.py" "$build/modules" --runs "${RUNS:-3}" \
    --json "$build/results/modbus.json" | tee "$build/results/modbus.md"
