#!/usr/bin/env bash
# Makes the README's pictures again. The screenshot tests grab each window's
# client area headless (no window manager, so no frame) into their build
# folders; this copies them into docs/.   BUILD_DIR (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake --build "$build" --target manager_test windows_test test_daemon
export QT_QPA_PLATFORM=offscreen
"$build/tests/manager/manager_test" --gtest_filter='Manager.Screenshot'
"$build/tests/windows/windows_test" --gtest_filter='MotorSetup.Screenshot'
"$build/tests/daemon/test_daemon" --gtest_filter='WindowTest.Screenshot'
cp "$build/tests/manager/motor-manager.png" "$build/tests/windows/motor-setup.png" \
   "$build/tests/daemon/rotward.png" docs/
