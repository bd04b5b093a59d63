#!/usr/bin/env bash
# The main job: update an in-process virtual card with the bundled sample
# package, keeping the card's whole flash in build/sim-flash.bin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh -DTALVOX_BUILD_TESTS=OFF -DTALVOX_BUILD_BENCH=OFF
build/bin/talvox package info build/sample/sample.ekf
build/bin/talvox update build/sample/sample.ekf --sim --sim-flash build/sim-flash.bin
