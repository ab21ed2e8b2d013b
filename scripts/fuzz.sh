#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs them for a while, all at once
# (one process each), so the run takes about `seconds` whatever the number of targets.
#   scripts/fuzz.sh [seconds] [target...]   seconds per target, default 60; default every target
# Each target starts from a copy of its seeds in build/fuzz/run/<target>/corpus, so a run never
# changes the committed fuzz/corpus. Prints executions, coverage (cov/ft) and findings per target;
# a crash, leak, timeout or out-of-memory input is kept in build/fuzz/run/<target>/findings and
# makes the script exit non-zero. Replay one with: build/fuzz/fuzz/<target>_fuzz <input>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${JOBS:-$(nproc)}
dir=build/fuzz
targets=(retain log debug web modbus sparkplug)
if [[ $# -gt 0 ]]; then
    targets=("$@")
fi

CC=clang CXX=clang++ cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMETRONOME_FUZZ=ON -DMETRONOME_TESTS=OFF -DMETRONOME_HOST=OFF >/dev/null
cmake --build $dir -j "$jobs" --target "${targets[@]/%/_fuzz}"

start() {
    local target=$1 work=$dir/run/$1
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/findings"
    cp fuzz/corpus/$target/* "$work/corpus/"
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        exec "../../fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix=findings/ corpus) >"$work/fuzz.log" 2>&1 &
    pids[$target]=$!
}

declare -A pids
echo "== fuzz: ${targets[*]} for ${seconds}s each, at once"
for target in "${targets[@]}"; do
    start "$target"
done

failed=()
for target in "${targets[@]}"; do
    work=$dir/run/$target
    rc=0
    wait "${pids[$target]}" || rc=$?
    execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/fuzz.log")
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$work/fuzz.log" | tail -1)
    findings=$(find "$work/findings" -type f | wc -l)
    echo "   $target: executions ${execs:-?}, ${cov:-no coverage line}, findings $findings, exit $rc"
    if [[ $rc -ne 0 || $findings -ne 0 ]]; then
        failed+=("$target")
        grep -E -A12 'fuzz check failed|ERROR:|runtime error' "$work/fuzz.log" | head -40 || true
        find "$work/findings" -type f -printf '   kept: %p\n'
    fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
    echo "fuzz: findings in: ${failed[*]}"
    exit 1
fi
