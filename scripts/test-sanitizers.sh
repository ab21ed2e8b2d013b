#!/usr/bin/env bash
# Runs the whole Linux suite under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer (no 1 s pause at each exit: the reliability suites fork hundreds of children).
# Races the design accepts are named in tests/tsan.supp with their reasons.
# The ThreadSanitizer build runs while the first suite does (the suite's cases spend most of
# their time waiting for cycles), so the two take little more than their builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
configure() {
    cmake -S . -B "build/san-$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMETRONOME_SANITIZE="$1" >/dev/null
}
suite() {
    echo "== suite under sanitizer: $1"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0 suppressions=$PWD/tests/tsan.supp" \
        ctest --test-dir "build/san-$1" -j "$jobs" --output-on-failure
}

configure address
configure thread
cmake --build build/san-address -j "$jobs"
cmake --build build/san-thread -j "$jobs" >build/san-thread.build.log 2>&1 &
thread_build=$!
# Whatever the first suite's result, the second build is waited for before the script ends.
address_rc=0
suite address || address_rc=$?
thread_rc=0
wait "$thread_build" || thread_rc=$?
if [[ $thread_rc -ne 0 ]]; then
    tail -40 build/san-thread.build.log
    echo "test-sanitizers: the ThreadSanitizer build failed" >&2
    exit 1
fi
if [[ $address_rc -ne 0 ]]; then
    exit $address_rc
fi
suite thread
