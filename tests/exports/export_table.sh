#!/bin/sh
# libKelvane.so exports exactly the names that the public header binds with
# KELVANE_EXPORT: functions as T, data as B or D, and nothing else.
#   usage: export_table.sh CC HEADER LIBRARY
set -eu
cc=$1
header=$2
library=$3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-exports-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The header as the C compiler sees it, one declaration per line; the export
# names are the asm labels. A declaration with a parameter list before its
# label is a function, any other one a variable.
"$cc" -E -P -x c "$header" | grep -v '^#' | tr '\n' ' ' | tr ';' '\n' | sed -n \
    -e 's/^.*(.*__asm__("\([A-Za-z0-9_]*\)").*$/function \1/p' \
    -e 's/^[^(]*__asm__("\([A-Za-z0-9_]*\)").*$/data \1/p' \
    | sort > "$tmp/expected"
[ -s "$tmp/expected" ] || { echo "export_table: no export names found in $header" >&2; exit 1; }

nm -D --defined-only "$library" | awk '
    { kind = $2 == "T" ? "function" : ($2 == "B" || $2 == "D") ? "data" : "type-" $2; print kind, $3 }' \
    | sort > "$tmp/actual"

if ! cmp -s "$tmp/expected" "$tmp/actual"; then
    echo "export_table: the export table of $library differs from $header" >&2
    echo "missing or of the wrong kind (header):" >&2
    comm -23 "$tmp/expected" "$tmp/actual" | sed 's/^/  /' >&2
    echo "unexpected (library):" >&2
    comm -13 "$tmp/expected" "$tmp/actual" | sed 's/^/  /' >&2
    exit 1
fi
echo "export_table: $(wc -l < "$tmp/expected") names, as the header declares them"
