#!/usr/bin/env bash
# windows.sh - the Windows suite on a Debian machine: cross-builds the module as a 32-bit DLL
# with mingw-w64 (posix threading flavour, named by cmake/mingw-i686.cmake) and runs every test
# under Wine through CTest.
#
# Has scripts/deps.sh install the cross compiler, Wine and the GoogleTest sources when they are
# missing, creates the Wine prefix once (headless, no Mono or Gecko prompts), builds into
# build/win32 and runs ctest with one persistent Wine server; the last lines printed are ctest's
# summary, what the export checks found (names exported, DLLs imported) and the time taken.
# Environment:
#   BUILD_DIR    build directory (default build/win32)
#   BUILD_JOBS   parallel compile jobs (default: the number of processors)
#   CTEST_JOBS   parallel test processes (default: the number of processors)
#   WINEPREFIX   Wine prefix to use (default ~/.wine)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/win32}
BUILD_JOBS=${BUILD_JOBS:-$(nproc)}
CTEST_JOBS=${CTEST_JOBS:-$(nproc)}

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
unset DISPLAY

# ---- Packages: the one installer --------------------------------------------------------------
scripts/deps.sh

# ---- Wine prefix, once -----------------------------------------------------------------------
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "Creating the Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
fi

# ---- Configure, build, test -------------------------------------------------------------------
started=$SECONDS
cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=wine \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$BUILD_JOBS"
built=$SECONDS

# Without a running server every wine start boots the prefix's service processes again, and
# they inherit the output pipe through which ctest reads a test's list or output: ctest then
# waits until they exit, about 3 s per wine start. So one persistent server serves the whole run
# (started here when none runs for this prefix, and then ended with every process of the prefix
# when the script ends), and wineboot starts the services once, with their output going nowhere.
if wineserver -p 2>/dev/null; then
    trap 'wineserver -k 2>/dev/null || true' EXIT
fi
wineboot </dev/null >/dev/null 2>&1

status=0
ctest --test-dir "$BUILD_DIR" -j "$CTEST_JOBS" --output-on-failure || status=$?
tested=$SECONDS

grep -h "exports_test: " "$BUILD_DIR/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed 's/^.*exports_test: /Module boundary: /' || true
echo "Windows suite: configure and build $((built - started)) s, tests $((tested - built)) s"
exit "$status"
