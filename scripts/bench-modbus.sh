#!/usr/bin/env bash
# The Modbus server's figures beside pymodbus's own server (`make bench-modbus`): latency with 1
# and 16 clients, requests per second, the age of the values served, and the cycle's lateness
# with and without 16 polling clients. Reported, never asserted; about 5 minutes.
#
#   scripts/bench-modbus.sh            3 runs, the cycle thread SCHED_OTHER (as `metronome run`),
#                                      then 3 with it SCHED_FIFO 80 where the process may have it;
#                                      the Markdown tables on standard output (and in
#                                      build/bench/results/modbus_*.md)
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
policies=(other)
if chrt -f 80 true 2>/dev/null; then
    policies+=(fifo)
fi
for policy in "${policies[@]}"; do
    # The last processor also runs server and client together, for the rate without a wake-up
    # that crosses between processors.
    /usr/bin/python3 "$root/bench/modbus_bench.py" "$build/modules" --runs "${RUNS:-3}" \
        --policy "$policy" --one-cpu "$(($(nproc) - 1))" \
        --json "$build/results/modbus_$policy.json" |
        tee "$build/results/modbus_$policy.md"
    echo
done
