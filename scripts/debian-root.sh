#!/usr/bin/env bash
# debian-root.sh ROOT: a clean Debian 12 root in ROOT (made anew), with debootstrap's minimal
# variant from the Debian mirror this machine's apt sources name, for the Debian package's
# install test (scripts/test-debian-package.sh). ROOT is best kept inside the build tree;
# nothing is cached elsewhere. Root only (debootstrap, chroot).
set -euo pipefail
root=${1:?usage: debian-root.sh ROOT}

# The first source of bookworm's main component, in either format apt reads.
mirror=$(
    {
        cat /etc/apt/sources.list 2>/dev/null || true
        cat /etc/apt/sources.list.d/*.list 2>/dev/null || true
    } | awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                            if ($(i + 1) == "bookworm") { print $i; exit } }'
)
if [[ -z $mirror ]]; then
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
        /^$/ { uri = ""; suites = "" }
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suites = "yes" }
        uri != "" && suites == "yes" { print uri; exit }')
fi
if [[ -z $mirror ]]; then
    echo "debian-root: no bookworm source in this machine's apt sources" >&2
    exit 1
fi

if mountpoint -q "$root/proc" 2>/dev/null; then
    umount "$root/proc"
fi
rm -rf "$root"
mkdir -p "$(dirname "$root")"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || {
    tail -20 "$root.log" >&2
    exit 1
}
touch "$root/.made"
