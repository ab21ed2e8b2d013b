#!/usr/bin/env bash
# test-debian-package.sh DEB: installs the Debian package into a clean Debian 12 root and runs it
# there (chroot), as a plant would get it:
#   - `apt-get install ./metronome_*.deb` resolves every dependency from Debian's archive;
#   - the maintainer script made the user metronome (with useradd: the root has no systemd);
#   - `metronome --version`, and a short run of the wave as that user: the press turns LAMP on,
#     and the final save leaves a retain file the program itself calls valid;
#   - with systemd then installed, the unit passes `systemd-analyze verify` in place, as the
#     template and as the instance of the carried module;
#   - the package removes cleanly.
# The root is DEBIAN_ROOT (default build/debian-root), made by scripts/debian-root.sh unless
# already made, and removed at the end. Root only.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "${1:?usage: test-debian-package.sh DEB}")
root=$(realpath -m "${DEBIAN_ROOT:-build/debian-root}")

if [[ ! -f $root/.made ]]; then
    scripts/debian-root.sh "$root"
fi
cleanup() {
    if mountpoint -q "$root/proc"; then
        umount "$root/proc"
    fi
    rm -rf "$root" "$root.log"
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
fail() {
    echo "debian package test: $*" >&2
    exit 1
}
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        LANG=C.UTF-8 "$@"
}

cp "$deb" "$root/tmp/"
name=$(basename "$deb")
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "/tmp/$name" >"$root/tmp/install.log" 2>&1 || {
    cat "$root/tmp/install.log" >&2
    fail "apt-get install ./$name failed"
}
echo "debian package test: installed with $(in_root dpkg-query -W -f='${Depends}' metronome)"
in_root getent passwd metronome >/dev/null || fail "no user metronome"

version=$(in_root metronome --version)
echo "debian package test: $version"
[[ $version == "metronome $(in_root dpkg-query -W -f='${Version}' metronome)" ]] ||
    fail "metronome --version says '$version'"

mkdir -p "$root/var/lib/metronome/wave"
in_root chown metronome:metronome /var/lib/metronome/wave
out=$(in_root setpriv --reuid=metronome --regid=metronome --init-groups \
    metronome run --state /var/lib/metronome/wave --trace LAMP --press 0.3 --for 2s 2>&1) ||
    fail "the run failed: $out"
echo "$out" | tail -n 2
grep -q 'LAMP 0 -> 1' <<<"$out" || fail "the press did not turn LAMP on: $out"
grep -q '^summary: ' <<<"$out" || fail "no summary: $out"
in_root metronome retain /var/lib/metronome/wave/retain_buffer_file | grep -q '^verdict: VALID' ||
    fail "the final save is not a valid retain file"

in_root apt-get install -y -qq --no-install-recommends systemd >"$root/tmp/systemd.log" 2>&1 || {
    cat "$root/tmp/systemd.log" >&2
    fail "systemd does not install"
}
for unit in metronome@.service metronome@control_module.service; do
    out=$(in_root systemd-analyze verify "$unit" 2>&1) ||
        fail "systemd-analyze verify $unit: $out"
    [[ -z $out ]] || fail "systemd-analyze verify $unit: $out"
done
echo "debian package test: the unit passes systemd-analyze verify"

in_root apt-get remove -y -qq metronome >"$root/tmp/remove.log" 2>&1 || {
    cat "$root/tmp/remove.log" >&2
    fail "the package does not remove"
}
[[ ! -e $root/usr/bin/metronome ]] || fail "metronome is left after removal"
echo "debian package test: installed, ran the wave, removed"
