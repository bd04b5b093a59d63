#!/usr/bin/env bash
# Installs what the build and the tests need from Debian 12's packages.
# Safe to run again: it only calls apt when a package is missing.
set -euo pipefail

packages=(cmake g++ make ccache pkg-config groff-base zlib1g-dev libcli11-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libbenchmark-dev libudev-dev libusb-1.0-0-dev libsystemd-dev
          gcc-arm-none-eabi libnewlib-arm-none-eabi libunicorn-dev libssl-dev openssl)
for option in "$@"; do
  case "$option" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # The guest tests: the card as a USB device (usbredir), QEMU, and Debian's
    # own kernel and busybox for the guest (docs/guest-tests.md).
    --guest)
      packages+=(libusbredirparser-dev qemu-system-x86 linux-image-amd64 busybox-static cpio python3)
      ;;
    # The Windows programs: the cross-compiler, zlib for it, and Wine with
    # fonts, a virtual display and the zh_CN locale to run and test them;
    # Wine's bcrypt.dll does its ECDSA through GnuTLS, which it loads at run time.
    --windows)
      packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
                 wine wine64 fonts-wine fonts-liberation fonts-wqy-microhei xvfb imagemagick locales
                 libgnutls30)
      ;;
    # scripts/release.sh: Authenticode signing, the Debian package's
    # dependencies, OpenPGP signatures of SHA256SUMS; the release check's
    # lintian and the checks of the zip.
    --release) packages+=(osslsigncode dpkg-dev openssl gpg lintian unzip python3) ;;
    # The web page (scripts/build-web.sh) and its tests: emscripten, node for
    # the page's unit tests and Chromium to run the page in the guest.
    --web) packages+=(emscripten nodejs chromium python3) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# One line per step; apt's own output only when a step fails.
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  step() {
    echo "$1"
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  }
  step "apt: updating the package lists" apt-get update -q
  step "apt: installing ${#missing[@]} packages: ${missing[*]}" \
       apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
