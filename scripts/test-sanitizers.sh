#!/usr/bin/env bash
# Runs the whole Linux suite under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer (no 1 s pause at each exit: the reliability suites fork hundreds of children).
# Races the design accepts are named in tests/tsan.supp with their reasons.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for kind in address thread; do
    dir=build/san-$kind
    cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRONOME_SANITIZE=$kind >/dev/null
    cmake --build $dir -j "$jobs"
    echo "== suite under sanitizer: $kind"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0 suppressions=$PWD/tests/tsan.supp" \
        ctest --test-dir $dir -j "$jobs" --output-on-failure
done
