#!/usr/bin/env bash
# CI's check of the release files (scripts/release.sh):
#   1. reproducible: a second clone of the commit in another folder, built a
#      while later, gives byte-identical files;
#   2. signed: with a throw-away self-signed certificate both programs carry
#      an Authenticode signature that osslsigncode verifies, and take nothing
#      else from the signing than the signature;
#   3. the .deb installs on this machine (CI's machine is root and disposable),
#      its commands run, its udev rules land, and it is removed leaving nothing;
#   4. the Windows zip, unpacked, runs and carries its resources under Wine.
# Needs the Windows test tree (scripts/test-windows.sh) for the resource check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d /tmp/talvox-release-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
# ccache stays on: it answers the clone from the first folder's objects only
# where the preprocessed source, whose paths are already mapped, and the flags
# are the same, so where the compiler would write the same bytes anyway. No
# base folder: it would rewrite the folders' paths alike before ccache looks,
# and could hide a path that leaks into an object.
unset CCACHE_BASEDIR

echo "== Release, first build ($root)"
scripts/release.sh --out "$work/a"
version=$(sed -n 's/^#define TALVOX_VERSION "\(.*\)"$/\1/p' build-release/linux/generated/talvox_version.h)
zip=talvox-update-$version-win64.zip
deb=talvox-update_${version}_amd64.deb

echo "== Release, second build (a clone in /tmp)"
git clone --quiet --no-hardlinks "$root" "$work/clone"
git -C "$work/clone" checkout --quiet --detach "$(git rev-parse HEAD)"
(cd "$work/clone" && scripts/release.sh --out "$work/b" >/dev/null)
for file in "$zip" "$deb" "talvox-update-$version.tar.gz" SHA256SUMS; do
  cmp "$work/a/$file" "$work/b/$file"
done
echo "identical: $zip, $deb, talvox-update-$version.tar.gz"

echo "== Signed programs"
openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 2 -subj "/CN=talvox-update CI throw-away" \
        -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
scripts/release.sh --out "$work/signed" --sign "$work/cert.pem" "$work/key.pem" >/dev/null
mkdir "$work/unsigned-zip" "$work/signed-zip"
unzip -q "$work/a/$zip" -d "$work/unsigned-zip"
unzip -q "$work/signed/$zip" -d "$work/signed-zip"
for exe in talvox.exe TALVOX_UpdateTool.exe; do
  signed=$work/signed-zip/talvox-update-$version-win64/$exe
  osslsigncode verify -CAfile "$work/cert.pem" -in "$signed" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; exit 1; }
  osslsigncode remove-signature -in "$signed" -out "$work/stripped.exe" >/dev/null
  cmp "$work/stripped.exe" "$work/unsigned-zip/talvox-update-$version-win64/$exe"
  rm "$work/stripped.exe"
  echo "$exe: signature verified; without it, the unsigned program"
done

echo "== The Debian package"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "$work/a/$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
installed=$(dpkg-query -L talvox-update)
/usr/bin/talvox --version
/usr/bin/talvox list --json >/dev/null
cmake --build build-release/linux --target sample_package >/dev/null
/usr/bin/talvox update build-release/linux/sample/sample.ekf --sim | tail -n 1
test -f /usr/lib/udev/rules.d/70-talvox.rules
test -f /usr/share/bash-completion/completions/talvox
test -f /usr/share/man/man1/talvox.1.gz
apt-get remove --purge -y -q talvox-update >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
left=""
while read -r path; do
  [[ -f $path || -L $path ]] && left+=" $path"
done <<<"$installed"
if [[ -n $left ]] || dpkg-query -W talvox-update >/dev/null 2>&1; then
  echo "left behind after removal:$left" >&2
  exit 1
fi
echo "installed, ran and removed cleanly"

echo "== The Windows zip under Wine"
cmake --build build-windows --target release_exe_check >/dev/null
source scripts/wine-env.sh
wine_prepare
folder=$work/unsigned-zip/talvox-update-$version-win64
(cd "$folder" && sha256sum --quiet -c SHA256SUMS)
(cd "$folder" && "$root/scripts/wine-run.sh" ./talvox.exe --version)
(cd "$folder" && "$root/scripts/wine-run.sh" "$root/build-windows/bin/release_exe_check.exe" .)
