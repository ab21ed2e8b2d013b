#!/usr/bin/env bash
# Runs the Windows suite: the module cross-built as a 32-bit DLL and every test under Wine.
# Skipped, with a note, where the cross compiler or Wine is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
if command -v i686-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
    exec .ci/windows.sh
fi
echo "Windows suite skipped: the cross compiler or Wine is missing (scripts/deps.sh windows installs them)."
