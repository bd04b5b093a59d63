#!/usr/bin/env bash
# Makes the release files from the committed sources, in OUT (default
# build-release/out):
#
#   talvox-update-VERSION-win64.zip    TALVOX_UpdateTool.exe, talvox.exe, README,
#                                      licenses, SHA256SUMS
#   talvox-update_VERSION_amd64.deb    talvox, udev rules, completion, manual, docs
#   talvox-update-VERSION.tar.gz       the sources
#   SHA256SUMS                         of the three
#
# The same commit gives the same bytes in any folder at any time: every time
# stamp is the last commit's (SOURCE_DATE_EPOCH), paths are mapped away at
# compile time (cmake/Reproducible.cmake), archive members are sorted with
# fixed owners and modes.
#
#   scripts/release.sh [--out DIR] [--sign CERT KEY [--timestamp URL]
#                      [--pkcs11-module MODULE] [--pass-file FILE]]
#
# --sign signs both executables with Authenticode (osslsigncode): CERT is the
# certificate (PEM or DER, with its chain), KEY the private key file or a
# PKCS#11 URI ("pkcs11:...", with --pkcs11-module naming the token's module);
# --timestamp adds an RFC 3161 time stamp from that server. Unsigned otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

out=build-release/out
cert="" key="" timestamp="" pkcs11_module="" pass_file=""
while (($#)); do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --sign) cert=$2; key=$3; shift 3 ;;
    --timestamp) timestamp=$2; shift 2 ;;
    --pkcs11-module) pkcs11_module=$2; shift 2 ;;
    --pass-file) pass_file=$2; shift 2 ;;
    *) echo "usage: scripts/release.sh [--out DIR] [--sign CERT KEY [--timestamp URL]" \
            "[--pkcs11-module MODULE] [--pass-file FILE]]" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A release is made of what is committed: the tarball is the commit, so the
# programs must be too.
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: the checkout has uncommitted changes; commit them first" >&2
  exit 2
fi

scripts/deps.sh --windows --release >/dev/null
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export TZ=UTC LC_ALL=C.UTF-8
umask 022
jobs=2
build=build-release

# --- Builds: only what the release needs. ------------------------------------
echo "== Windows programs (mingw-w64, Release)"
cmake --no-warn-unused-cli -S . -B $build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DTALVOX_BUILD_TESTS=OFF -DTALVOX_BUILD_BENCH=OFF \
      -DTALVOX_TEST_FLASHLOADER=OFF -DTALVOX_FLASHLOADER_IMAGE= -DTALVOX_MAP_BUILD_PATHS=ON \
      -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s >/dev/null
cmake --build $build/windows -j$jobs --target talvox TALVOX_UpdateTool >/dev/null

echo "== Linux program (Release, /usr)"
cmake -S . -B $build/linux -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DTALVOX_BUILD_TESTS=OFF -DTALVOX_BUILD_BENCH=OFF \
      -DTALVOX_TEST_FLASHLOADER=OFF -DTALVOX_FLASHLOADER_IMAGE= -DTALVOX_MAP_BUILD_PATHS=ON >/dev/null
cmake --build $build/linux -j$jobs --target talvox >/dev/null
version=$(sed -n 's/^#define TALVOX_VERSION "\(.*\)"$/\1/p' $build/linux/generated/talvox_version.h)
[[ -n $version ]] || { echo "release.sh: no version in talvox_version.h" >&2; exit 1; }

# Files of a staging folder get the commit's time, so that no archive carries
# the time of this build.
stamp() { find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# --- Windows zip. ---------------------------------------------------------------
echo "== talvox-update-$version-win64.zip"
name=talvox-update-$version-win64
stage=$build/stage/$name
rm -rf "$stage" && mkdir -p "$stage"
# Stripped by the linker (-s above): strip would stamp the header with a time.
cp $build/windows/bin/talvox.exe $build/windows/bin/TALVOX_UpdateTool.exe "$stage/"
if [[ -n $cert ]]; then
  sign=(osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "TALVOX 固件升级工具")
  [[ -n $pkcs11_module ]] && sign+=(-pkcs11module "$pkcs11_module")
  [[ -n $pass_file ]] && sign+=(-readpass "$pass_file")
  [[ -n $timestamp ]] && sign+=(-ts "$timestamp")
  for exe in talvox TALVOX_UpdateTool; do
    "${sign[@]}" -in "$stage/$exe.exe" -out "$stage/$exe.signed.exe" >/dev/null
    mv "$stage/$exe.signed.exe" "$stage/$exe.exe"
  done
fi
sed "s/@VERSION@/$version/g" packaging/windows/README.txt >"$stage/README.txt"
cp LICENSE "$stage/LICENSE.txt"
cp THIRD_PARTY_NOTICES "$stage/THIRD_PARTY_NOTICES.txt"
(cd "$stage" && LC_ALL=C ls | grep -v '^SHA256SUMS$' | xargs sha256sum >SHA256SUMS)
chmod 0644 "$stage"/*
stamp "$stage"
python3 scripts/release-zip.py "$out/$name.zip" "$build/stage" "$name"

# --- Debian package. --------------------------------------------------------------
echo "== talvox-update_${version}_amd64.deb"
deb=$build/stage/deb
doc=$deb/usr/share/doc/talvox-update
rm -rf "$deb" && mkdir -p "$deb/DEBIAN" "$doc/docs"
DESTDIR="$root/$deb" cmake --install $build/linux --strip >/dev/null
gzip -9n "$deb/usr/share/man/man1/talvox.1"
cp packaging/debian/copyright THIRD_PARTY_NOTICES README.md "$doc/"
cp docs/*.md "$doc/docs/"
# Debian compresses documentation beyond a few kilobytes (the copyright file
# stays as it is).
find "$doc" -type f -size +4k ! -name copyright -exec gzip -9n {} +
# Dependencies: the packages that hold the shared libraries talvox links.
shlibs=$build/stage/shlibs
rm -rf "$shlibs" && mkdir -p "$shlibs/debian"
printf 'Source: talvox-update\n\nPackage: talvox-update\nArchitecture: amd64\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$root/$deb/usr/bin/talvox" 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "release.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$deb" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@MAINTAINER@/${TALVOX_MAINTAINER:-Kestrova <talvox-update@kestrova.invalid>}/" \
    packaging/debian/control >"$deb/DEBIAN/control"
install -m 0755 packaging/debian/postinst packaging/debian/postrm "$deb/DEBIAN/"
(cd "$deb" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -type f ! -path "*/DEBIAN/post*" ! -path "*/usr/bin/*" -exec chmod 0644 {} +
stamp "$deb"
dpkg-deb --root-owner-group -Zxz --build "$deb" "$out/talvox-update_${version}_amd64.deb" >/dev/null

# --- Sources. ----------------------------------------------------------------------
echo "== talvox-update-$version.tar.gz"
git -c tar.umask=0022 archive --format=tar --prefix="talvox-update-$version/" HEAD | gzip -9n >"$out/talvox-update-$version.tar.gz"

(cd "$out" && sha256sum "$name.zip" "talvox-update_${version}_amd64.deb" "talvox-update-$version.tar.gz" \
  >SHA256SUMS && cat SHA256SUMS)
