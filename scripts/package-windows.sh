#!/usr/bin/env bash
# Makes the Windows zip (`make package-windows`) and tests it: a Release cross build of the module
# and the model host into BUILD_DIR (default build/win32-release), cpack's ZIP of what
# cmake/WindowsPackage.cmake installs, then an integrator's build from the unpacked zip alone,
# run under Wine (tests/windows/zip_integrator_test.sh). Prints the zip's path last.
# Environment: BUILD_DIR, BUILD_JOBS (default: the number of processors), WINEPREFIX.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/win32-release}
BUILD_JOBS=${BUILD_JOBS:-$(nproc)}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
unset DISPLAY

scripts/deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$BUILD_DIR" -j "$BUILD_JOBS" --target control_module winhost windows_import_library
(cd "$BUILD_DIR" && cpack -G ZIP >/dev/null)
zip=$(ls "$BUILD_DIR"/metronome-*-win32.zip)

# One Wine server for the runs, as in .ci/windows.sh: without it every wine start boots the
# prefix's services, which hold the output pipe the runs are read through.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    wineboot --init >/dev/null 2>&1
    wineserver -w
fi
if wineserver -p 2>/dev/null; then
    trap 'wineserver -k 2>/dev/null || true' EXIT
fi
wineboot </dev/null >/dev/null 2>&1

tests/windows/zip_integrator_test.sh "$zip"
echo "Windows package: $zip"
