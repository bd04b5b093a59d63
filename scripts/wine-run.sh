#!/usr/bin/env bash
# Runs one Windows program under Wine with the project's prefix and settings:
# the CMake emulator of the Windows build (build steps and tests). Exit code is
# the program's, masked to 8 bits as Wine returns it; a program that runs for
# more than TALVOX_WINE_TIMEOUT seconds (default 900) is stopped.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_prepare
exec timeout "${TALVOX_WINE_TIMEOUT:-900}" wine "$@"
