#!/usr/bin/env bash
# Installs what the build and the tests need from Debian 12's packages.
# Safe to run again: it only calls apt when a package is missing.
set -euo pipefail

packages=(cmake g++ make ccache pkg-config zlib1g-dev libcli11-dev nlohmann-json3-dev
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
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
