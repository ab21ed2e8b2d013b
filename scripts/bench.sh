#!/usr/bin/env bash
# Runs every benchmark and writes the report (`make bench`). Not part of the tests: the figures
# are reported, never asserted.
#
#   scripts/bench.sh                 build in build/bench (Release), run all RUNS times (default
#                                    3), print the report
#   scripts/bench.sh --update-docs   also put the figures into docs/benchmarks.md
#   RUNS=5 scripts/bench.sh          more runs
#   BENCH_WAIT_IDLE=S scripts/bench.sh
#                                    first wait up to S seconds for the 1-minute load average to
#                                    fall below 1 (the punctuality targets are for an idle machine)
#
# Linux only: timing under Wine says nothing about Windows. Every reference is measured in the
# same run, on the same machine, with the same scheduling class (SCHED_FIFO 80 when the process
# may have it, else SCHED_OTHER). Each run takes every figure anew; the report gives the figures
# run by run and judges each target in every run. About four minutes a run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
out=$build/results
runs=${RUNS:-3}
update_docs=0
[[ "${1:-}" == "--update-docs" ]] && update_docs=1

if [[ "$(uname -s)" != "Linux" ]]; then
    echo "bench: Linux only" >&2
    exit 1
fi

"$root/scripts/deps.sh"  # cyclictest (Debian's rt-tests), a third reference, among them

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMETRONOME_BENCH=ON \
    -DMETRONOME_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target bench_cycle bench_footprint bench_publish \
    bench_publish_module bench_python bench_log_compare bench_log_wait bench_monitor bench_save_cycle \
    control_module metronome
metronome=$build/modules/metronome

rm -rf "$out" "$build/run"
mkdir -p "$out" "$build/run"
cd "$build/run"  # the retain files of the runs land here
bin=$build/modules

if [[ -n "${BENCH_WAIT_IDLE:-}" ]]; then
    waited=0
    while (($(cut -d' ' -f1 /proc/loadavg | cut -d. -f1) >= 1 && waited < BENCH_WAIT_IDLE)); do
        sleep 5
        waited=$((waited + 5))
    done
    echo "bench: waited ${waited}s for an idle machine (load $(cut -d' ' -f1 /proc/loadavg))" >&2
fi

# shellcheck source=scripts/bench-lib.sh
. "$root/scripts/bench-lib.sh"
bench_policy

step() { echo "bench: $*" >&2; }

size -A "$bin/libcontrol_module.so" >"$out/size_module.txt"

for i in $(seq 1 "$runs"); do
    res=$out/run$i
    mkdir -p "$res"
    {
        bench_run_header
        echo "command=scripts/bench.sh"
    } >"$res/run.txt"

    step "run $i of $runs: cycle punctuality, module and loops, 1 ms x 10000 and 100 ms x 100"
    "$bin/bench_cycle" --policy $policy --priority 80 --run 1:10000:10 --run 100:100:2 \
        >"$res/cycle.json"

    if command -v cyclictest >/dev/null; then
        for case in "1ms 1000 10000" "100ms 100000 100"; do
            read -r name interval loops <<<"$case"
            step "run $i: cyclictest, $name x $loops"
            # --laptop: leave /dev/cpu_dma_latency alone, as the module and the loops do.
            # cyclictest makes any priority it is given a SCHED_FIFO one: SCHED_OTHER runs
            # without one.
            class=(--policy=other)
            [[ $policy == fifo ]] && class=(--policy=fifo -p "$priority")
            cyclictest -q --laptop -t 1 "${class[@]}" -i "$interval" -l "$loops" \
                -h 20000 --histfile="$res/cyclictest_$name.hist" >/dev/null 2>&1 ||
                echo "bench: cyclictest $name failed" >&2
        done
    fi

    step "run $i: the cycle monitor's cost per cycle"
    "$bin/bench_monitor" --policy $policy --priority 80 >"$res/monitor.json"

    step "run $i: heap allocations over 10000 cycles of the carried module"
    "$bin/bench_footprint" --policy $policy --priority 80 --cycles 10000 >"$res/footprint.json"

    step "run $i: __publish_debug per call"
    "$bin/bench_publish" --policy $policy --priority 80 >"$res/publish.json"
    "$bin/bench_publish_module" --policy $policy --priority 80 >"$res/publish_module.json"

    step "run $i: cycle cost at a retain save: 20000 cycles of the counter module at 1 ms"
    "$bin/bench_save_cycle" --policy $policy --priority 80 --cycles 20000 --runs 1 \
        >"$res/save_cycle.json"

    step "run $i: Python round trip"
    "$bin/bench_python" --policy $policy --priority 80 --cycles 6000 >"$res/python.json"

    step "run $i: message log beside the one-ring reference and spdlog, cases in random turns"
    "$bin/bench_log_compare" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
        --benchmark_enable_random_interleaving=true --benchmark_out="$res/log.json" \
        --benchmark_out_format=json >/dev/null

    step "run $i: a real-time logger's waits under an 8-thread flood, three rounds"
    "$bin/bench_log_wait" --policy $policy --priority 80 --flooders 8 --rounds 3 \
        >"$res/log_wait.json"

    if [[ -x "$metronome" ]]; then
        step "run $i: resident size of metronome run"
        mkdir -p "$build/run/state"
        "$metronome" run --press 1 --for 5s --state "$build/run/state" >"$res/metronome.out" 2>&1 &
        pid=$!
        sleep 4.5
        grep -E '^(VmHWM|VmRSS)' "/proc/$pid/status" >"$res/metronome_rss.txt" 2>/dev/null || true
        wait "$pid" || echo "bench: metronome run ended with $?" >&2
        # Beside it, a process that does nothing: what any process costs.
        sleep 5 &
        pid=$!
        sleep 0.5
        grep -E '^(VmHWM|VmRSS)' "/proc/$pid/status" >"$res/sleep_rss.txt" 2>/dev/null || true
        wait "$pid"
    fi
    echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$res/run.txt"
done

if [[ -x "$metronome" ]] && command -v chromium >/dev/null && command -v chromedriver >/dev/null; then
    step "web view: snapshot-to-browser delay and host CPU with 0, 1 and 20 clients, $runs runs each"
    /usr/bin/python3 "$root/bench/web_view_bench.py" "$metronome" --runs "$runs" \
        >"$out/web_view.md" || echo "bench: web view bench failed" >&2
fi

if [[ -x "$metronome" && $(id -u) -eq 0 ]]; then
    step "memory held under --rt: VmRSS, VmHWM, VmLck with and without clients, $runs runs each"
    /usr/bin/python3 "$root/bench/rt_memory_bench.py" "$metronome" --runs "$runs" \
        >"$out/rt_memory.md" || echo "bench: --rt memory bench failed" >&2
fi

python3 "$root/bench/report.py" "$out" >"$out/report.md"
cat "$out/report.md"
if [[ -s "$out/rt_memory.md" ]]; then
    printf '\n## Memory held under --rt\n\n' && cat "$out/rt_memory.md"
fi
if [[ $update_docs -eq 1 ]]; then
    python3 "$root/bench/report.py" "$out" --splice "$root/docs/benchmarks.md"
    echo "bench: figures written into docs/benchmarks.md" >&2
fi
