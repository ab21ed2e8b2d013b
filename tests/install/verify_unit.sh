#!/usr/bin/env bash
# verify_unit.sh BUILD_DIR SYSTEMD_ANALYZE
#
# Installs BUILD_DIR into a staging directory and runs `systemd-analyze verify` on the installed
# metronome@.service, as the template and as an instance (metronome@control_module.service),
# with its program's path put where that program is in the staging directory (verify checks that
# the command exists). The Debian package's test verifies the unit in place, in a Debian root.
set -euo pipefail
build=$(realpath "$1")
analyze=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

DESTDIR=$work/root cmake --install "$build" >/dev/null
unit=$(find "$work/root" -name 'metronome@.service')
[[ -n $unit ]] || {
    echo "verify_unit: the install has no metronome@.service" >&2
    exit 1
}
program=$(grep -o '^ExecStart=[^ ]*' "$unit" | cut -d= -f2)
[[ -x $work/root$program ]] || {
    echo "verify_unit: ExecStart names $program, which the install does not hold" >&2
    exit 1
}
mkdir "$work/units"
for name in metronome@.service metronome@control_module.service; do
    sed "s|^ExecStart=$program |ExecStart=$work/root$program |" "$unit" >"$work/units/$name"
    # verify prints what it finds wrong and exits non-zero; a clean unit prints nothing.
    out=$("$analyze" verify "$work/units/$name" 2>&1) || {
        echo "$out" >&2
        exit 1
    }
    if [[ -n $out ]]; then
        echo "verify_unit: $name: $out" >&2
        exit 1
    fi
    echo "verify_unit: $name passes systemd-analyze verify"
done
