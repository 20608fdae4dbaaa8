#!/usr/bin/env bash
# Installs what this machine lacks, builds, and then either runs the main job
# on the simulated bus ("run") or the whole test suite ("test").
#   tools/build.sh run    build, then the demonstration on the simulated bus
#   tools/build.sh test   build, then every test
# BUILD_DIR (default: build) and CMAKE_ARGS pass through to CMake.
set -euo pipefail
mode=${1:-test}
usage() { echo "usage: tools/build.sh run|test" >&2; exit 2; }
# The word first: a wrong one costs nothing.
case "$mode" in run|test) ;; *) usage ;; esac
cd "$(dirname "$0")/.."

bash tools/deps.sh

build=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"

case "$mode" in
  run)
    "$build/tools/demo/kelvane_demo"
    ;;
  test)
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
    ;;
esac
