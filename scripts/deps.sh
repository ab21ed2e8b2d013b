#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when they are missing.
#   scripts/deps.sh          what the Linux build, the host program and its tests need
#   scripts/deps.sh windows  also the 32-bit Windows cross compiler and Wine
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev libfmt-dev python3-dev gtkwave tmux clang libclang-rt-14-dev
          libspdlog-dev binutils)
if [[ "${1:-}" == "windows" ]]; then
    packages+=(g++-mingw-w64-i686 wine wine32:i386)
fi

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
if [[ "${1:-}" == "windows" ]] && ! dpkg --print-foreign-architectures | grep -q i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
