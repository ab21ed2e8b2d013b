#!/usr/bin/env bash
# Both suites while stress-ng keeps every processor busy (`make test-loaded`): each test that
# measures time must pass on a fully loaded machine, so the suites run there several times.
#   scripts/test-loaded.sh [runs]    runs of each suite, default 3
# Prints one line per run and the number that passed; exits non-zero when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
scripts/deps.sh
make build >/dev/null

stress-ng --cpu "$(nproc)" --timeout 0 >/dev/null 2>&1 &
load=$!
trap 'kill "$load" 2>/dev/null || true' EXIT
sleep 1

passed=0
for ((i = 1; i <= runs; ++i)); do
    for suite in linux windows; do
        started=$SECONDS
        log=build/loaded-$suite-$i.log
        if make --no-print-directory "test-$suite" >"$log" 2>&1; then
            result=passed
            passed=$((passed + 1))
        else
            result="FAILED (see $log)"
        fi
        echo "loaded run $i, $suite suite: $result in $((SECONDS - started)) s," \
            "load $(cut -d' ' -f1 /proc/loadavg)"
    done
done
echo "$passed of $((2 * runs)) loaded runs passed"
[[ $passed -eq $((2 * runs)) ]]
