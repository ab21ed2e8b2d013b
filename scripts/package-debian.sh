#!/usr/bin/env bash
# Makes the Debian package (`make package-debian`) and tests it: a Release build with the prefix
# /usr in BUILD_DIR (default build/deb-release, without the suites), cpack's DEB of what
# cmake/Install.cmake and cmake/DebianPackage.cmake install, lintian, then the install in a
# clean Debian 12 root (scripts/test-debian-package.sh). Prints the package's path last.
#
# lintian must report nothing but the tags in cmake/package/lintian-explained.txt, each of which
# docs/packaging.md explains.
# Environment: BUILD_DIR, BUILD_JOBS (default: the number of processors), DEBIAN_ROOT (a root
# made already by scripts/debian-root.sh; else one is made). Root only (debootstrap, chroot).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/deb-release}
BUILD_JOBS=${BUILD_JOBS:-$(nproc)}

scripts/deps.sh
extra=()
if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
    extra=(-DMETRONOME_TESTS=OFF)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    "${extra[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$BUILD_JOBS"
rm -f "$BUILD_DIR"/metronome_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/metronome_*.deb)

# Each tag lintian reports is either fixed or explained; a new one fails the package.
lintian --fail-on error,warning,info --display-info \
    --suppress-tags-from-file cmake/package/lintian-explained.txt "$deb"

scripts/test-debian-package.sh "$deb"
echo "Debian package: $deb"
