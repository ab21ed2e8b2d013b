#!/usr/bin/env bash
# Runs the Windows suite (`make test-windows`): the module cross-built as a 32-bit DLL and every
# test under Wine. scripts/deps.sh installs the cross compiler and Wine; should either still be
# missing, the suite fails instead of being skipped, since it is the one that tests the target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
for tool in i686-w64-mingw32-g++-posix wine; do
    if ! command -v "$tool" >/dev/null; then
        echo "Windows suite: $tool is missing (scripts/deps.sh installs it)" >&2
        exit 1
    fi
done
exec .ci/windows.sh
