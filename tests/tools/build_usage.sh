#!/bin/sh
# tools/build.sh with a word it does not know: the usage line and exit 2 at once, before it
# installs, configures or builds anything (every such program here only leaves a mark).
#   usage: build_usage.sh BUILD_SH
set -eu
script=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-build-usage-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
for p in apt-get cmake ctest dpkg ninja nproc sudo; do
    printf '#!/bin/sh\necho %s >> "%s/ran"\n' "$p" "$tmp" > "$tmp/bin/$p"
    chmod +x "$tmp/bin/$p"
done
fail() { echo "build_usage: $*" >&2; exit 1; }
for word in bogus Test "run test"; do
    rc=0
    PATH="$tmp/bin:$PATH" bash "$script" "$word" > "$tmp/out" 2> "$tmp/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "'$word': exit $rc, not 2"
    [ "$(cat "$tmp/err")" = "usage: tools/build.sh run|test" ] || fail "'$word': said '$(cat "$tmp/err")'"
    [ ! -e "$tmp/ran" ] || fail "'$word': ran $(tr '\n' ' ' < "$tmp/ran")before its usage line"
done
echo "build_usage: an unknown word gets the usage line at once"
