#!/usr/bin/env bash
# zip_integrator_test.sh - an integrator's build from the unpacked Windows zip alone.
#
#   tests/windows/zip_integrator_test.sh <metronome-X.Y.Z-win32.zip>
#
# Unpacks the zip into a scratch directory and checks it as it is handed over: the files the
# zip's README lists; the DLL stripped, with the boundary check of the build tree's modules on
# the zip's own DLL, header and .def (exports, imports, Windows version in the PE header); then
# builds the model host from the zip's source and header with the cross compiler, once loading
# the module through LoadLibraryA and once linking the zip's import library, with warnings as
# errors, and runs both, and the zip's own winhost.exe, under Wine against the zip's DLL, each
# held to what it prints (run_model_host.cmake). Needs a Wine prefix and, for speed, a running
# Wine server (scripts/package-windows.sh provides both).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zip=$(realpath "$1")
name=$(basename "$zip" .zip)
cc=${CC_WIN32:-i686-w64-mingw32-gcc}
objdump=i686-w64-mingw32-objdump
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zip_integrator.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "zip integrator test: $*" >&2
    exit 1
}

cd "$scratch"
cmake -E tar xf "$zip"
[[ -d $name ]] || fail "the zip has no top directory $name"
cd "$name"
for f in bin/control_module.dll bin/control_module.dll.rows.tsv bin/winhost.exe \
    include/control_module.h include/wave_program.h lib/control_module.def lib/libcontrol_module.dll.a src/winhost.c \
    README.txt; do
    [[ -f $f ]] || fail "the zip has no $f"
done
version=${name#metronome-}
version=${version%-win32}
grep -q "^Metronome $version " README.txt || fail "README.txt does not name version $version"

# Listings are read whole before they are searched: grep -q ends at the first match, and under
# pipefail the listing tool's broken pipe would fail the test.
sections=$("$objdump" -h bin/control_module.dll)
if grep -q '\.debug' <<<"$sections"; then
    fail "bin/control_module.dll carries debug sections: not stripped"
fi
cmake -DMODULE=bin/control_module.dll -DHEADER=include/control_module.h \
    -DPROGRAM_HEADER=include/wave_program.h -DFORMAT=pe \
    -DTOOL="$objdump" -DDEF=lib/control_module.def -DWINDOWS_VERSION=6.0 \
    -P "$here/../exports_test.cmake"

# The integrator's two builds: nothing but the zip on the include and library paths.
mkdir -p build
"$cc" -std=c99 -Wall -Wextra -Werror -Iinclude src/winhost.c -o build/winhost_loadlibrary.exe
"$cc" -std=c99 -Wall -Wextra -Werror -DWINHOST_IMPORT_LIBRARY -Iinclude src/winhost.c \
    lib/libcontrol_module.dll.a -o build/winhost_import_library.exe
imports=$("$objdump" -p build/winhost_import_library.exe)
if ! grep -q 'DLL Name: control_module.dll' <<<"$imports"; then
    fail "the import library build does not import control_module.dll"
fi

for host in bin/winhost.exe build/winhost_loadlibrary.exe build/winhost_import_library.exe; do
    cmake -DEMULATOR=wine -DHOST="$host" -DMODULE=bin/control_module.dll \
        -DDIR="$scratch/run_$(basename "$host" .exe)" -P "$here/run_model_host.cmake"
done
echo "zip integrator test: $name builds and runs from the zip alone"
