#!/bin/sh
# The stand-in exports exactly the libusb calls libftdi1 imports, and those the ftdi
# backend makes on its own, as functions, and nothing else.
#   usage: export_table.sh STAND_IN LIBFTDI1 [CALL]...
set -eu
standin=$1
libftdi=$2
shift 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/usbsim-exports-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

nm -D --undefined-only "$libftdi" | awk '$2 ~ /^libusb_/ { print "T", $2 }' > "$tmp/imported"
[ -s "$tmp/imported" ] || { echo "export_table: $libftdi imports no libusb call" >&2; exit 1; }
for call in "$@"; do echo "T $call"; done | cat "$tmp/imported" - | sort -u > "$tmp/expected"
nm -D --defined-only "$standin" | awk '{ print $2, $3 }' | sort > "$tmp/actual"

if ! cmp -s "$tmp/expected" "$tmp/actual"; then
    echo "export_table: $standin does not export what $libftdi imports and the backend makes" >&2
    echo "missing:" >&2
    comm -23 "$tmp/expected" "$tmp/actual" | sed 's/^/  /' >&2
    echo "unexpected:" >&2
    comm -13 "$tmp/expected" "$tmp/actual" | sed 's/^/  /' >&2
    exit 1
fi
echo "export_table: $(wc -l < "$tmp/expected") calls, as libftdi1 and the ftdi backend make them"
