#!/usr/bin/env bash
# The one installer: the Debian packages that building, running and testing need, on Linux and
# for the Windows suite, installed when they are missing. `make`, CI (.ci/run) and the scripts
# that build call it; on a machine that has everything it only checks, in well under a second.
#
# The Windows suite needs the i386 architecture (Wine runs the 32-bit test programs), the
# posix-threads flavour of the mingw-w64 cross compiler that cmake/mingw-i686.cmake names, and
# the GoogleTest sources, which the cross build compiles. Tests under load need stress-ng; the
# storage fault tables need strace, mkfs.ext4, mount and losetup.
set -euo pipefail

packages=(
    # Linux build, the host program and its tests
    cmake ninja-build make g++ pkg-config binutils libgtest-dev libgmock-dev googletest
    libcli11-dev libfmt-dev nlohmann-json3-dev python3-dev zlib1g-dev gtkwave tmux libtermkey-dev
    # the host's Modbus server, and the real clients (and reference server) its tests use;
    # pymodbus imports serial_asyncio even for TCP, and Debian only recommends it
    libmodbus-dev python3-pymodbus python3-serial-asyncio mbpoll
    # sanitizer builds use g++'s runtimes; the fuzz targets need clang and its libFuzzer
    clang libclang-rt-14-dev
    # benchmarks (cyclictest from rt-tests is one of their references)
    libbenchmark-dev libspdlog-dev rt-tests
    # the Windows suite: cross compiler and Wine
    g++-mingw-w64-i686-posix wine wine32:i386
    # the host's web view: HTTP and JSON libraries, the charting library it serves, and a
    # headless browser with its driver for the page's tests
    libcpp-httplib-dev nlohmann-json3-dev libjs-dygraphs chromium chromium-driver python3-selenium
    # the machine loaded while timing tests run
    stress-ng
    # the storage fault tables: fault injection, a full tmpfs, a loop-mounted ext4 image
    strace e2fsprogs mount util-linux
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
