#!/usr/bin/env bash
# Runs one Windows program under Wine with the project's prefix and settings:
# the CMake emulator of the Windows build (build steps and tests). Exit code is
# the program's, masked to 8 bits as Wine returns it; a program that runs for
# more than TALVOX_WINE_TIMEOUT seconds (default 900) is stopped.
#
# The program's output goes through a file, not straight to our caller: Wine's
# server and background services keep copies of the handles a program was
# given, so a pipe from CTest or CMake would stay open after the program ended
# and its reader would wait for the end forever.
set -uo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_prepare
output=$(mktemp)
trap 'rm -f "$output"' EXIT
timeout "${TALVOX_WINE_TIMEOUT:-900}" wine "$@" </dev/null >"$output" 2>&1
status=$?
cat "$output"
exit "$status"
