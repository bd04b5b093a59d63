# Sourced by the scripts that run the Windows programs under Wine. Sets up the
# environment every Wine process of one test run shares, and creates the Wine
# prefix on first use. TALVOX_WINE_ROOT is the folder that holds the prefix and
# the locale (default: build-windows/wine in the project).
#
#   wine_prepare      creates the prefix once (fonts, Chinese font names, no
#                     window manager delays); safe to call from parallel jobs
#   wine_start_x      starts Xvfb on a free display unless DISPLAY is set
#   wine_start_server keeps one Wine server running for the whole run, so a
#                     program starts in a fraction of a second
#   wine_stop         ends the Wine server and the Xvfb this shell started
_talvox_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TALVOX_WINE_ROOT="${TALVOX_WINE_ROOT:-$_talvox_root/build-windows/wine}"
export WINEPREFIX="$TALVOX_WINE_ROOT/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installs; a crash ends the process instead of opening a
# debugger; nothing is written to $HOME's menus.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
export LOCPATH="$TALVOX_WINE_ROOT/locale"
export LANG=zh_CN.UTF-8

wine_prepare() {
  mkdir -p "$TALVOX_WINE_ROOT"
  (
    flock 9
    [[ -f "$TALVOX_WINE_ROOT/ready" ]] && exit 0
    rm -rf "$WINEPREFIX" "$LOCPATH"
    mkdir -p "$LOCPATH"
    localedef -i zh_CN -f UTF-8 "$LOCPATH/zh_CN.UTF-8" 2>/dev/null || true
    DISPLAY= wineboot -i >/dev/null 2>&1
    # Debian's Wine does not find the fonts of fonts-wine by itself.
    ln -sf /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
    # Chinese font names map to WenQuanYi Micro Hei; without a window manager
    # Wine must not wait for one when a window closes. regedit wants UTF-16.
    local reg="$TALVOX_WINE_ROOT/setup.reg"
    printf '%s\r\n' \
      'Windows Registry Editor Version 5.00' '' \
      '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' \
      '"SimSun"="WenQuanYi Micro Hei"' '"NSimSun"="WenQuanYi Micro Hei"' \
      '"SimHei"="WenQuanYi Micro Hei"' '"Microsoft YaHei"="WenQuanYi Micro Hei"' \
      '"Microsoft YaHei UI"="WenQuanYi Micro Hei"' '"宋体"="WenQuanYi Micro Hei"' '' \
      '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' '"Managed"="N"' '' |
      iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
    DISPLAY= wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1
    wineserver -w
    touch "$TALVOX_WINE_ROOT/ready"
  ) 9>"$TALVOX_WINE_ROOT/.lock"
}

wine_start_x() {
  [[ -n "${DISPLAY:-}" ]] && return 0
  local displayfile
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
  _talvox_xvfb=$!
  for _ in $(seq 100); do
    [[ -s "$displayfile" ]] && break
    sleep 0.05
  done
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
}

wine_start_server() {
  # A server left by an earlier run or by the build's steps (they run under
  # Wine too) would make -p fail: end it first.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p
  # The first Wine process of a server starts Wine's background services,
  # which live as long as the server and keep the standard handles they were
  # given. Started by a test, they would hold its output pipe open and the
  # test runner would wait for its end forever; so they start here, with
  # nothing of ours.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
  wineserver -k 2>/dev/null || true
  if [[ -n "${_talvox_xvfb:-}" ]]; then
    kill "$_talvox_xvfb" 2>/dev/null || true
    wait "$_talvox_xvfb" 2>/dev/null || true
    unset _talvox_xvfb
  fi
}
