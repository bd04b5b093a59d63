#!/usr/bin/env bash
# The Windows programs: cross-compiles them with mingw-w64 (preset
# windows-x64, carrying our own flashloader firmware as a release does, so the
# boot-ROM stage runs end to end) and runs their tests under Wine, with one
# Xvfb display and one Wine server for the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --windows
jobs=2

cmake --preset windows-x64 -DTALVOX_TEST_FLASHLOADER=OFF >/dev/null
cmake --build build-windows -j"$jobs"

source scripts/wine-env.sh
wine_prepare
wine_start_x
trap wine_stop EXIT
wine_start_server
ctest --test-dir build-windows --output-on-failure -j"$jobs"
