#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR CC CXX [SANITIZER_FLAGS]
#
# Installs BUILD_DIR into a temporary prefix and builds, from copies outside the source tree, an
# integrator's project against that prefix alone: the C host (c_host.c) through
# find_package(ControlModule)'s imported target and through the pkg-config file, and a second
# module, control_module_mixer, from the counter application folder that the install carries,
# through add_control_module. Each host runs the installed carried module and the new one for a
# few cycles; the installed program runs both, finding its default module from its own place.
# A sanitizer build's tree is installed with its instrumented libraries, so the integrator's
# programs are built with the same SANITIZER_FLAGS: the sanitizer's runtime must come first in
# every program that loads them.
set -euo pipefail
build=$(realpath "$1")
src=$(realpath "$2")
cc=$3
cxx=$4
san=${5:-}
san_cmake=()
if [[ -n $san ]]; then
    san_cmake=(-DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san"
        -DCMAKE_SHARED_LINKER_FLAGS="$san")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
    echo "install_tree: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && ls -d lib*/metronome | head -n 1)
libdir=${libdir%/metronome}
for f in bin/metronome include/control_module.h \
    "$libdir/metronome/libcontrol_module.so" "$libdir/metronome/libcontrol_module.so.rows.tsv" \
    "$libdir/metronome/libcontrol_module_pydemo.so" "$libdir/metronome/libcontrol_module_counter.so" \
    "$libdir/cmake/ControlModule/ControlModuleConfig.cmake" \
    "$libdir/cmake/ControlModule/ControlModuleConfigVersion.cmake" \
    "$libdir/pkgconfig/control-module.pc" \
    share/metronome/src/runtime/plc_main.cpp share/metronome/examples/counter/debug_rows.def \
    share/doc/metronome/README.md; do
    [[ -e $prefix/$f ]] || fail "the install lacks $f"
done

# The project and the application folder are copies: nothing is read from the source tree.
cp -r "$src/tests/install/project" "$work/project"
cp -r "$prefix/share/metronome/examples/counter" "$work/mixer"
cmake -S "$work/project" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DAPP_DIR="$work/mixer" "${san_cmake[@]}" >"$work/configure.log" || {
    cat "$work/configure.log"
    fail "the integrator's project does not configure"
}
cmake --build "$work/build" >"$work/build.log" || {
    cat "$work/build.log"
    fail "the integrator's project does not build"
}
if grep -l "$src/" "$work/build/build.ninja" "$work/build/CMakeCache.txt"; then
    fail "the integrator's build reads the source tree"
fi
installed_module=$(cat "$work/build/installed_module.txt")
[[ $installed_module == "$prefix/$libdir/metronome/libcontrol_module.so" ]] ||
    fail "ControlModule::control_module is $installed_module"
mixer=$work/build/modules/libcontrol_module_mixer.so
[[ -f $mixer.rows.tsv ]] || fail "no row list beside the new module"
cmp "$mixer.rows.tsv" "$prefix/$libdir/metronome/libcontrol_module_counter.so.rows.tsv" ||
    fail "the new module's row list differs from its application's"

# Every line a host prints is checked: each ran its cycles and read its own message back.
check_host() {
    local out
    out=$("$@") || fail "$* failed"
    echo "$out"
    [[ $out =~ ^cycles\ [0-9]+\ period\ [0-9]+\ ms\ log\ \'hello\ from\ a\ C\ host\'$ ]] ||
        fail "$*: $out"
}
check_host "$work/build/c_host" "$installed_module" 5
check_host "$work/build/c_host" "$mixer" 5

# The same host through the pkg-config file, which must point into the prefix.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
moduledir=$(pkg-config --variable=moduledir control-module)
[[ $(realpath "$moduledir") == "$prefix/$libdir/metronome" ]] || fail "moduledir is $moduledir"
# shellcheck disable=SC2046,SC2086
"$cc" $san -std=c99 -Wall -Wextra -Werror -o "$work/c_host_pc" "$work/project/c_host.c" \
    $(pkg-config --cflags --libs control-module)
check_host "$work/c_host_pc" "$moduledir/libcontrol_module.so" 3

# The installed examples' own project builds all three applications; the wave runs its press.
cmake -S "$prefix/share/metronome/examples" -B "$work/examples" -G Ninja \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    "${san_cmake[@]}" >"$work/examples.log" && cmake --build "$work/examples" >>"$work/examples.log" || {
    cat "$work/examples.log"
    fail "the installed examples do not build"
}
for app in wave pydemo counter; do
    [[ -f $work/examples/modules/libexample_$app.so.rows.tsv ]] || fail "example $app not built"
done

# The installed program: its version, the carried module found from its own place, the new one.
mkdir "$work/run"
cd "$work/run"
"$prefix/bin/metronome" --version | grep -q '^metronome ' || fail "metronome --version"
out=$("$prefix/bin/metronome" run --trace LAMP --for 1s 2>&1) || fail "metronome run: $out"
grep -q '^summary: ' <<<"$out" || fail "metronome run printed no summary: $out"
[[ -f state/libcontrol_module/retain_buffer_file ]] || fail "no retain file of the carried module"
out=$("$prefix/bin/metronome" run --module "$mixer" --for 1s 2>&1) || fail "mixer run: $out"
grep -q '^summary: ' <<<"$out" || fail "the mixer run printed no summary: $out"
[[ -f state/libcontrol_module_mixer/retain_buffer_file ]] || fail "no retain file of the new module"
out=$("$prefix/bin/metronome" run --module "$work/examples/modules/libexample_wave.so" \
    --trace LAMP --press 0.2 --for 1.5s 2>&1) || fail "example wave run: $out"
grep -q 'LAMP 0 -> 1' <<<"$out" || fail "the example wave's LAMP did not turn on: $out"
echo "install_tree: every check passed"
