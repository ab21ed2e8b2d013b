#!/usr/bin/env bash
# Storage fault tables (`make faults`): the host program and the counter module under strace
# fault injection, on a full tmpfs and through power cuts of a loop-mounted ext4 image, sized
# larger than the suite's runs of the same tables. Prints each table; exits non-zero on any
# violation. Needs root (mounts, loop devices).
#
#   scripts/faults.sh [syscalls|full-disk|power-cut ...]   (default: all three)
#       RUNS=N   full-disk runs (default 20)     SECONDS_PER_RUN=S  their length (default 20.5)
#       CUTS=N   power cuts per mount option set (default 100)
#       JOBS=N   cases run at once (default 8; power cuts at most 4)
#
# Linux only. Builds in build/release, as `make build`.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
jobs=${JOBS:-8}
tables=("$@")
if [[ ${#tables[@]} -eq 0 ]]; then
    tables=(syscalls full-disk power-cut)
fi

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target metronome control_module_counter

args=(--host "$build/modules/metronome" --module "$build/modules/libcontrol_module_counter.so")
status=0
for t in "${tables[@]}"; do
    case $t in
        syscalls) cmd=(retain_syscall_faults.py --jobs "$jobs") ;;
        full-disk) cmd=(retain_full_disk.py --runs "${RUNS:-20}" --seconds "${SECONDS_PER_RUN:-20.5}"
                        --jobs "$jobs") ;;
        power-cut) cmd=(retain_power_cut.py --cuts "${CUTS:-100}" --jobs $((jobs < 4 ? jobs : 4))) ;;
        *) echo "faults: unknown table $t" >&2; exit 2 ;;
    esac
    echo "== $t: ${cmd[*]}"
    python3 "$root/tests/faults/${cmd[0]}" "${args[@]}" "${cmd[@]:1}" || status=1
done
exit $status
