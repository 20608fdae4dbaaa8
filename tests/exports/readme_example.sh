#!/bin/sh
# Compiles the README's C example exactly as the README shows it (the first
# "```c" block), with every warning an error, against the public header and
# this build's library.   usage: readme_example.sh README CC INCLUDE_DIR LIB_DIR [FLAGS]
set -eu
readme=$1
cc=$2
include=$3
libdir=$4
flags=${5:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-readme-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
awk '/^```c$/ { inside = 1; found = 1; next }
     inside && /^```/ { exit }
     inside { print }
     END { if (!found) exit 1 }' "$readme" > "$tmp/app.c" ||
    { echo "readme_example: no \`\`\`c block in $readme" >&2; exit 1; }
[ -s "$tmp/app.c" ] || { echo "readme_example: the \`\`\`c block is empty" >&2; exit 1; }
# shellcheck disable=SC2086
"$cc" -Wall -Wextra -Werror $flags -I"$include" "$tmp/app.c" -o "$tmp/app" -L"$libdir" -lKelvane \
    -Wl,-rpath,"$libdir"
echo "readme_example: the README's C example builds"
