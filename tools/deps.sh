#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and CI need, those this
# machine lacks (with sudo unless run as root). tools/build.sh and .ci/run both
# call it, so the list lives here only.
set -euo pipefail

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
