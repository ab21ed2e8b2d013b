#!/usr/bin/env bash
# The one installer: the Debian packages that building, running and testing need, on Linux and
# for the Windows suite, installed when they are missing. `make`, CI (.ci/run) and the scripts
# that build call it; on a machine that has everything it only checks, in well under a second.
#
#   scripts/deps.sh        everything: the run set and the test set
#   scripts/deps.sh run    the run set alone: what building the module and the host and running
#                          them needs (`make run`), without the suites' tools
#
# The Windows suite needs the i386 architecture (Wine runs the 32-bit test programs), the
# posix-threads flavour of the mingw-w64 cross compiler that cmake/mingw-i686.cmake names, and
# the GoogleTest sources, which the cross build compiles. Tests under load need stress-ng; the
# storage fault tables need strace, mkfs.ext4, mount and losetup.
set -euo pipefail

run_packages=(
    # the build of the module and the host program
    cmake ninja-build make g++ pkg-config binutils
    libcli11-dev libfmt-dev nlohmann-json3-dev python3-dev zlib1g-dev libtermkey-dev
    # the host's Modbus server, its web view (HTTP and JSON libraries, the charting library it
    # serves) and its service notifications (sd_notify)
    libmodbus-dev libcpp-httplib-dev libjs-dygraphs libsystemd-dev
    # the host's MQTT edge node: the MQTT client and the Sparkplug B payload's protobuf library
    # and compiler (the classes are generated at build time)
    libmosquitto-dev libprotobuf-dev protobuf-compiler
)
test_packages=(
    # the suites' framework and the tools the host's tests use
    libgtest-dev libgmock-dev googletest gtkwave tmux
    # the real Modbus clients (and reference server) the host's tests use; pymodbus imports
    # serial_asyncio even for TCP, and Debian only recommends it
    python3-pymodbus python3-serial-asyncio mbpoll
    # the MQTT tests' broker, their Sparkplug host application's client and payload library,
    # and openssl for their test CA
    mosquitto python3-paho-mqtt python3-protobuf openssl
    # the scraper's parser of the Prometheus text that /metrics serves, and the system calls the
    # host's tests make fail in the kernel (seccomp filters)
    python3-prometheus-client python3-seccomp
    # sanitizer builds use g++'s runtimes; the fuzz targets need clang and its libFuzzer
    clang libclang-rt-14-dev
    # benchmarks (cyclictest from rt-tests is one of their references)
    libbenchmark-dev libspdlog-dev rt-tests
    # the Windows suite: cross compiler and Wine
    g++-mingw-w64-i686-posix wine wine32:i386
    # a headless browser with its driver for the web page's tests
    chromium chromium-driver python3-selenium
    # the machine loaded while timing tests run
    stress-ng
    # the storage fault tables: fault injection, a full tmpfs, a loop-mounted ext4 image
    strace e2fsprogs mount util-linux
    # the Debian package: its dependencies computed from the binaries, its check, and the clean
    # Debian root it is installed into; the service unit's check
    dpkg-dev fakeroot lintian debootstrap systemd
)

case ${1:-all} in
    run) packages=("${run_packages[@]}") ;;
    all) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    *)
        echo "usage: scripts/deps.sh [run|all]" >&2
        exit 2
        ;;
esac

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
if [[ ${1:-all} == all ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
