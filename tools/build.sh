#!/usr/bin/env bash
# Installs what this machine lacks, builds, and then either runs the main job
# on the simulated bus ("run") or the whole test suite ("test").
#   tools/build.sh run    build, then the demonstration on the simulated bus
#   tools/build.sh test   build, then every test
# BUILD_DIR (default: build) and CMAKE_ARGS pass through to CMake.
set -euo pipefail
mode=${1:-test}
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ g++-multilib pkg-config googletest libgtest-dev libgmock-dev
          libbenchmark-dev qt6-base-dev fonts-dejavu-core qemu-user libftdi1-dev libusb-1.0-0-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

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
  *)
    echo "usage: tools/build.sh run|test" >&2
    exit 2
    ;;
esac
