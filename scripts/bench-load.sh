#!/usr/bin/env bash
# The cycle's punctuality under full load: bench_cycle while `stress-ng --cpu $(nproc)` loads
# every processor, at 100 ms (the module, the reference and the platform's wait done bare, 600
# cycles each in 6 blocks) and at 1 ms (those and the former condition-variable wait, 5000 cycles
# each in 5 blocks), RUNS times (default 3). Reported, never asserted.
#
#   scripts/bench-load.sh              figures in build/bench/results/load/runN/
#   RUNS=5 scripts/bench-load.sh
#   CYCLES_100MS=300 scripts/bench-load.sh
#                                      fewer cycles at 100 ms (p99 of 300 is the 3rd-worst cycle)
#
# Each run's run.txt has its date and the load average before our stress-ng and at the end, its
# late_100ms.txt every cycle at 100 ms more than 200 us late (loop, block, when); the
# report (bench/report.py, block "load") judges each target in every run against the reference
# of that run. Linux only; SCHED_FIFO 80 where the process may have it. About 4 minutes a run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
out=$build/results/load
runs=${RUNS:-3}
cycles_100ms=${CYCLES_100MS:-600}

"$root/scripts/deps.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMETRONOME_BENCH=ON \
    -DMETRONOME_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target bench_cycle >/dev/null
bin=$build/modules

# shellcheck source=scripts/bench-lib.sh
. "$root/scripts/bench-lib.sh"
bench_policy

rm -rf "$out"
for i in $(seq 1 "$runs"); do
    res=$out/run$i
    mkdir -p "$res"
    bench_run_header >"$res/run.txt"
    stress-ng --cpu "$(nproc)" --timeout $((cycles_100ms * 3 / 10 + 60))s >/dev/null 2>&1 &
    stress=$!
    sleep 2
    echo "bench-load: run $i of $runs, 100 ms under stress-ng" >&2
    "$bin/bench_cycle" --policy $policy --priority 80 --loops module,reference,two_stage_loop \
        --run "100:$cycles_100ms:$(((cycles_100ms + 99) / 100))" --show-late 200 \
        >"$res/cycle_100ms.json" 2>"$res/late_100ms.txt"
    echo "bench-load: run $i of $runs, 1 ms under stress-ng" >&2
    "$bin/bench_cycle" --policy $policy --priority 80 \
        --loops module,reference,two_stage_loop,condvar_loop --run 1:5000:5 \
        >"$res/cycle_1ms.json"
    echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$res/run.txt"
    kill "$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
done
echo "bench-load: figures in $out" >&2
