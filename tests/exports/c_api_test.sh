#!/bin/sh
# Runs the C test program against a simulated controller plugged with the
# ftsim tool on a bus folder of its own, then judges the bus and the saved
# configuration.   usage: c_api_test.sh FTSIM C_API_TEST
set -eu
ftsim=$1
program=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-capi-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export FTSIM_BUS="$tmp/bus" FTD2XX_BACKEND=sim  # as under CTest, also when started by hand
mkdir "$tmp/run"

"$ftsim" plug QARN-dq5 CAPI01
(cd "$tmp/run" && "$program")

fail() { echo "c_api_test: $*" >&2; exit 1; }
size=$(wc -c < "$tmp/run/configs/CAPI01.hws") || fail "no configuration file"
[ "$size" -eq 289 ] || fail "configuration file of $size bytes"
decoded=$("$ftsim" decode CAPI01 --stepping 2=full)
echo "$decoded"
channel=$(echo "$decoded" | grep '^channel 2:') || fail "nothing decoded on channel 2"
case $channel in
    *"28 forward, 0 backward"*"position 28 "*"windings off"*) ;;
    *) fail "the bus did not see 28 steps forward and the windings off on channel 2" ;;
esac
