#!/usr/bin/env bash
# Runs dialog tests at another screen DPI: in a copy of the project's Wine
# prefix whose LogPixels is set to DPI, with a Wine server of its own, on the
# display of the test run. The screenshots land in gui-screenshots/dpiDPI.
#
#   run_at_dpi.sh DPI TEST_PROGRAM [gtest options...]
set -euo pipefail
dpi=$1
program=$2
shift 2
source "$(dirname "$0")/../../scripts/wine-env.sh"
wine_prepare
base=$WINEPREFIX
root="$TALVOX_WINE_ROOT-dpi$dpi"
export WINEPREFIX="$root/prefix"
mkdir -p "$root"
(
  flock 9
  [[ -f "$root/ready" ]] && exit 0
  rm -rf "$WINEPREFIX"
  cp -a "$base" "$WINEPREFIX"
  reg="$root/dpi.reg"
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_CURRENT_USER\Control Panel\Desktop]' "\"LogPixels\"=dword:$(printf '%08x' "$dpi")" '' |
    iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
  DISPLAY= wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1
  wineserver -w
  touch "$root/ready"
) 9>"$root/.lock"

# Its own server (one left by an interrupted run is ended first).
wine_start_server
status=0
timeout 1200 wine "$program" "$@" || status=$?
wineserver -k 2>/dev/null || true
exit $status
