#!/bin/sh
# Compiles the README's C example exactly as the README shows it (the first
# "```c" block), with every warning an error, against the public header and
# this build's library. Given the ftsim tool and the host stand-in, it then
# runs the README's lines as they stand there, in a folder laid out as the
# README says (the C example built as a.out, build/ with the two programs),
# on a simulated bus of its own: the ftsim lines, which run the example, and
# the host stand-in's line.
#   usage: readme_example.sh README CC INCLUDE_DIR LIB_DIR FLAGS [FTSIM QLXHOST]
set -eu
readme=$1
cc=$2
include=$3
libdir=$4
flags=${5:-}
ftsim=${6:-}
qlxhost=${7:-}

fail() { echo "readme_example: $*" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-readme-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
awk '/^```c$/ { inside = 1; found = 1; next }
     inside && /^```/ { exit }
     inside { print }
     END { if (!found) exit 1 }' "$readme" > "$tmp/app.c" ||
    fail "no \`\`\`c block in $readme"
[ -s "$tmp/app.c" ] || fail "the \`\`\`c block is empty"
work=$tmp/work
mkdir "$work"
# shellcheck disable=SC2086
"$cc" -Wall -Wextra -Werror $flags -I"$include" "$tmp/app.c" -o "$work/a.out" -L"$libdir" -lKelvane \
    -Wl,-rpath,"$libdir"
echo "readme_example: the README's C example builds"
[ -n "$ftsim" ] && [ -n "$qlxhost" ] || exit 0

# The README's "```sh" block that holds the text $1, as it stands there.
block() {
    awk -v want="$1" '/^```sh$/ { inside = 1; text = ""; next }
        inside && /^```/ { inside = 0; if (index(text, want)) { printf "%s", text; found = 1; exit } next }
        inside { text = text $0 "\n" }
        END { if (!found) exit 1 }' "$readme"
}
block "ftsim plug" > "$tmp/ftsim.sh" || fail "no \`\`\`sh block with the ftsim lines"
block "qlxhost" > "$tmp/host.sh" || fail "no \`\`\`sh block with the host stand-in"

# The host stand-in takes the library beside it. This copy has no tray program
# beside it, and PATH leads to none, so none is left running after the test.
mkdir -p "$work/build/tools/ftsim" "$work/build/platform/host"
ln -s "$(realpath "$ftsim")" "$work/build/tools/ftsim/ftsim"
cp "$qlxhost" "$work/build/platform/host/qlxhost"
cp "$libdir/libKelvane.so" "$work/build/platform/host/libKelvane.so"
export FTSIM_BUS="$tmp/bus"
unset FTD2XX_BACKEND  # as on a machine where nobody set it: each line says what it needs

run() {  # name, script
    (cd "$work" && PATH=/usr/bin:/bin sh -eu "$2") > "$tmp/$1.out" 2>&1 ||
        { cat "$tmp/$1.out" >&2; fail "the README's $1 lines failed"; }
    cat "$tmp/$1.out"
}
run ftsim "$tmp/ftsim.sh"
grep -q '^channel 1: full, steps 2500 (2500 forward, 0 backward), position 2500 from 0, windings off$' \
    "$tmp/ftsim.out" || fail "the ftsim lines did not decode the example's 2500 steps on channel 1"
[ -f "$work/configs/SN0001.hws" ] || fail "the C example wrote no configs/SN0001.hws"
run host "$tmp/host.sh"
grep -q '^event Motor Stopped 0$' "$tmp/host.out" || fail "the host stand-in saw no \"Motor Stopped\""
grep -q '^result "Motor Position" 0 Position=17.5$' "$tmp/host.out" ||
    fail "the host stand-in did not end with X at 17.5"
grep -q 'result "Motor Position" 0 Position=17.5' "$readme" ||
    fail "the README no longer says where X ends"
echo "readme_example: the README's ftsim and host stand-in lines work as written"
