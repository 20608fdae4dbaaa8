#!/bin/sh
# The stand-in exports exactly the libusb calls libftdi1 imports, as functions, and
# nothing else.
#   usage: export_table.sh STAND_IN LIBFTDI1
set -eu
standin=$1
libftdi=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/usbsim-exports-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

nm -D --undefined-only "$libftdi" | awk '$2 ~ /^libusb_/ { print "T", $2 }' | sort > "$tmp/expected"
[ -s "$tmp/expected" ] || { echo "export_table: $libftdi imports no libusb call" >&2; exit 1; }
nm -D --defined-only "$standin" | awk '{ print $2, $3 }' | sort > "$tmp/actual"

if ! cmp -s "$tmp/expected" "$tmp/actual"; then
    echo "export_table: $standin does not export what $libftdi imports" >&2
    echo "missing:" >&2
    comm -23 "$tmp/expected" "$tmp/actual" | sed 's/^/  /' >&2
    echo "unexpected:" >&2
    comm -13 "$tmp/expected" "$tmp/actual" | sed 's/^/  /' >&2
    exit 1
fi
echo "export_table: $(wc -l < "$tmp/expected") calls, as libftdi1 imports them"
