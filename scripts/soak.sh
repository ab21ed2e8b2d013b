#!/usr/bin/env bash
# Soak run (`make soak`): builds the soak program and runs the counter module under load for a
# set time, then prints the summary. Exits non-zero on any violation. Not a ctest: it takes
# minutes, and its figures are reported, not compared with targets.
#
#   scripts/soak.sh [seconds] [--restart-every S] [--keep]
#       seconds           how long to run (default 600, ten minutes)
#       --restart-every S stop and start the module every S seconds (default 10)
#       --keep            keep the work directory with the retain files afterwards
#
# Linux only. Builds in build/soak (RelWithDebInfo, as `make build`), without the host program.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/soak
seconds=600
if [[ $# -gt 0 && "$1" != --* ]]; then
    seconds=$1
    shift
fi

if [[ "$(uname -s)" != "Linux" ]]; then
    echo "soak: Linux only" >&2
    exit 1
fi

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRONOME_HOST=OFF \
    >/dev/null
cmake --build "$build" -j "$(nproc)" --target metronome_soak

echo "soak: $build/modules/metronome_soak $seconds $*"
exec "$build/modules/metronome_soak" "$seconds" "$@"
