#!/bin/sh
# Installs the library component into a temporary prefix and builds a small
# C consumer against that copy, once with a plain cc line from pkg-config and
# once with find_package(Kelvane), then runs both on an empty simulated bus.
# The plain line gives no run path: that program needs the loader told where
# the library is; one linked with the run path, or built by CMake, finds it.
# Then the installed library starts the tray program from <prefix>/BINDIR
# without it on PATH, found through a relative LD_LIBRARY_PATH by a program
# that changes its folder first.
#   usage: install_test.sh BUILD_DIR LIBDIR BINDIR CONSUMER_DIR STARTER CC CMAKE GENERATOR TRAY [FLAGS]
# TRAY is the tray program's file name, empty when the build has none.
# Exit 77 (skipped) when pkg-config is not installed.
set -eu
build=$1
libdir=$2
bindir=$3
consumer=$4
starter=$5
cc=$6
cmake=$7
generator=$8
tray=$9
flags=${10:-}

command -v pkg-config > /dev/null || { echo "install_test: pkg-config not found, skipped"; exit 77; }
fail() { echo "install_test: $*" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
lib=$prefix/$libdir

"$cmake" --install "$build" --prefix "$prefix" --component kelvane > "$tmp/install.log" \
    || { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
if [ -n "$tray" ]; then
    "$cmake" --install "$build" --prefix "$prefix" --component rotward >> "$tmp/install.log" \
        || { cat "$tmp/install.log" >&2; fail "cmake --install of the tray program failed"; }
    [ -x "$prefix/$bindir/$tray" ] || fail "no $bindir/$tray"
fi

# The SONAME chain and the files of the package.
[ -f "$prefix/include/kelvane.h" ] || fail "no include/kelvane.h"
[ -f "$lib/pkgconfig/kelvane.pc" ] || fail "no kelvane.pc"
[ -f "$lib/cmake/Kelvane/KelvaneConfig.cmake" ] || fail "no KelvaneConfig.cmake"
grep -q 'ATTR{idVendor}=="0403"' "$prefix/lib/udev/rules.d/60-kelvane-ftdi.rules" 2>/dev/null \
    || fail "no udev rule for the FTDI chips in lib/udev/rules.d"
# Only the controllers: other FTDI adapters (USB-serial cables) are not handed to plugdev.
grep -v '^#' "$prefix/lib/udev/rules.d/60-kelvane-ftdi.rules" | grep 'GROUP="plugdev"' \
    | grep -qv 'ATTR{product}=="QARN-TEVO|QARN-dq5"' && fail "a line of the udev rule gives more than the controllers"
[ "$(readlink "$lib/libKelvane.so")" = libKelvane.so.1 ] || fail "libKelvane.so is not a link to libKelvane.so.1"
real=$(readlink "$lib/libKelvane.so.1") || fail "libKelvane.so.1 is not a link"
[ -f "$lib/$real" ] && [ ! -L "$lib/$real" ] || fail "libKelvane.so.1 does not lead to the library file"
readelf -d "$lib/$real" | grep -q 'SONAME.*\[libKelvane\.so\.1\]' || fail "SONAME is not libKelvane.so.1"

# pkg-config, from the installed .pc only.
export PKG_CONFIG_PATH="$lib/pkgconfig"
export PKG_CONFIG_LIBDIR="$lib/pkgconfig"
[ "$(pkg-config --modversion kelvane)" = 1.0.0 ] || fail "pkg-config does not know kelvane 1.0.0"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$tmp/consumer-pc" "$consumer/consumer.c" $(pkg-config --cflags --libs kelvane) \
    || fail "the consumer does not build with pkg-config"
readelf -d "$tmp/consumer-pc" | grep -q 'NEEDED.*\[libKelvane\.so\.1\]' || fail "the consumer does not need libKelvane.so.1"
! readelf -d "$tmp/consumer-pc" | grep -qE 'RUNPATH|RPATH' || fail "pkg-config now gives a run path: the README says it does not"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$tmp/consumer-rpath" "$consumer/consumer.c" $(pkg-config --cflags --libs kelvane) \
    -Wl,-rpath,"$(pkg-config --variable=libdir kelvane)" || fail "the consumer does not build with a run path"

# find_package(Kelvane).
"$cmake" -S "$consumer" -B "$tmp/consumer-build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" > "$tmp/cmake.log" 2>&1 \
    || { cat "$tmp/cmake.log" >&2; fail "find_package(Kelvane) failed"; }
"$cmake" --build "$tmp/consumer-build" > "$tmp/build.log" 2>&1 \
    || { cat "$tmp/build.log" >&2; fail "the consumer does not build with find_package"; }

mkdir "$tmp/bus" "$tmp/run"
export FTSIM_BUS="$tmp/bus" FTD2XX_BACKEND=sim  # never a real board, also when started by hand
cd "$tmp/run"
# Without LD_LIBRARY_PATH the loader finds the installed copy through a run path only.
unset LD_LIBRARY_PATH
installed=$(realpath "$lib/libKelvane.so.1")
for program in "$tmp/consumer-rpath" "$tmp/consumer-build/consumer"; do
    found=$(LD_TRACE_LOADED_OBJECTS=1 "$program" | awk '$1 == "libKelvane.so.1" && $3 != "not" { print $3 }')
    [ -n "$found" ] && [ "$(realpath "$found")" = "$installed" ] \
        || fail "$program does not find the installed library by itself (it finds '${found:-nothing}')"
    "$program" || fail "$program failed"
done
LD_LIBRARY_PATH="$lib" "$tmp/consumer-pc" || fail "the pkg-config consumer failed"

# The tray program from the installed programs' folder, with a relative
# LD_LIBRARY_PATH and a change of folder before the first call; a stand-in in
# its place writes a marker.
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$tmp/starter" "$starter" $(pkg-config --cflags --libs kelvane) || fail "the starter does not build"
mkdir -p "$prefix/$bindir"
rm -f "$prefix/$bindir/Rotward"
printf '#!/bin/sh\necho "$#" > "%s/started"\n' "$tmp" > "$prefix/$bindir/Rotward"
chmod 755 "$prefix/$bindir/Rotward"
cd "$tmp"
PATH=/usr/bin:/bin LD_LIBRARY_PATH="prefix/$libdir" "$tmp/starter" "$tmp/run" 2> "$tmp/starter.err" \
    || { cat "$tmp/starter.err" >&2; fail "the starter failed"; }
waited=0
while [ ! -s "$tmp/started" ] && [ "$waited" -lt 200 ]; do sleep 0.05; waited=$((waited + 1)); done
[ "$(cat "$tmp/started" 2>/dev/null)" = 0 ] \
    || { cat "$tmp/starter.err" >&2; fail "the installed library did not start $bindir/Rotward"; }

# Without it, one line says where the library looked.
rm "$prefix/$bindir/Rotward"
PATH=/usr/bin:/bin LD_LIBRARY_PATH="prefix/$libdir" "$tmp/starter" "$tmp/run" 2> "$tmp/starter.err" \
    || { cat "$tmp/starter.err" >&2; fail "the starter failed"; }
grep -q "^Kelvane: the tray program Rotward was not started: not found in $(realpath "$prefix/$bindir")" \
    "$tmp/starter.err" || { cat "$tmp/starter.err" >&2; fail "no line on where the tray program was looked for"; }
