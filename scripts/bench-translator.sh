#!/usr/bin/env bash
# The translator's benchmark (docs/benchmarks.md, "Structured Text translator"): builds in
# build/bench (Release) and prints the translation time of a generated 5,000-line program and
# the cycle of the counter translated from ST beside the hand-written counter (three and five
# runs).
# Reports figures, asserts nothing. Linux only; takes under a minute beside the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMETRONOME_BENCH=ON \
    -DMETRONOME_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target bench_translator
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/modules/bench_translator" "$build/modules/libcontrol_module_counter.so" \
    "$build/modules/libcontrol_module_st_counter.so"
