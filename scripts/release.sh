#!/usr/bin/env bash
# Makes the release files from the committed sources, in OUT (default
# build-release/out):
#
#   talvox-update-VERSION-win64.zip       TALVOX_UpdateTool.exe, talvox.exe, README,
#                                         changelog, licenses, SHA256SUMS
#   talvox-update_DEBVERSION_amd64.deb    talvox, udev rules, completion, manual, docs
#   talvox-update-web-VERSION.zip         the web page (docs/web.md): the core as
#                                         WebAssembly and the page, one folder to host
#   talvox-update-VERSION.tar.gz          the sources
#   talvox-update-VERSION-release-notes.md  this version's changelog section, the files
#   talvox-update-VERSION.spdx.json       SBOM: what each program links, with versions
#                                         and licenses (SPDX 2.3)
#   SHA256SUMS                            of all of the above
#   SHA256SUMS.sig / SHA256SUMS.asc       its signature, when a key is given
#
# What is built is HEAD as `git archive` exports it, so nothing that is not
# committed (an untracked file, a local change) can enter a program. Run from
# an unpacked source tarball (no git), it builds the same zip and .deb from
# that tree and the commit recorded in it (packaging/source-commit, filled in
# by git archive), and makes no tarball: the tarball is where the tree came from.
#
# The same commit gives the same bytes in any folder at any time: every time
# stamp is the commit's (SOURCE_DATE_EPOCH), paths are mapped away at compile
# time (cmake/Reproducible.cmake), archive members are sorted with fixed owners
# and modes. Every file is made under a temporary folder in OUT and renamed
# into place at the end, so a failure leaves nothing half-made.
#
#   scripts/release.sh [--out DIR]
#                      [--sign CERT KEY (--timestamp URL | --no-timestamp)
#                       [--pkcs11-module MODULE] [--pass-file FILE]]
#                      [--sums-key KEY.pem] [--sums-gpg KEYID] [--web-key PUBLIC.pem]...
#
# --web-key builds a trusted public key into the web page (repeatable): with
# one, the page sends nothing to a card that the key did not sign.
# --sign signs both executables with Authenticode (osslsigncode): CERT is the
# certificate (PEM or DER, with its chain), KEY the private key file or a
# PKCS#11 URI ("pkcs11:...", with --pkcs11-module naming the token's module).
# --timestamp adds an RFC 3161 time stamp from that server; without one the
# signature dies with the certificate, so that takes an explicit --no-timestamp.
# --sums-key signs SHA256SUMS with a P-256 key as packages are signed
# (SHA256SUMS.sig, docs/package-signing.md); --sums-gpg with OpenPGP
# (SHA256SUMS.asc). Settings from the environment: TALVOX_MAINTAINER (name and
# address), TALVOX_HOMEPAGE (the project's home, ending in /).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  echo "usage: scripts/release.sh [--out DIR] [--sign CERT KEY (--timestamp URL | --no-timestamp)" \
       "[--pkcs11-module MODULE] [--pass-file FILE]] [--sums-key KEY.pem] [--sums-gpg KEYID]" \
       "[--web-key PUBLIC.pem]..." >&2
  exit 2
}
out=build-release/out
cert="" key="" timestamp="" no_timestamp=0 pkcs11_module="" pass_file="" sums_key="" sums_gpg=""
web_keys=()
while (($#)); do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --sign) (($# >= 3)) || usage; cert=$2; key=$3; shift 3 ;;
    --timestamp) timestamp=$2; shift 2 ;;
    --no-timestamp) no_timestamp=1; shift ;;
    --pkcs11-module) pkcs11_module=$2; shift 2 ;;
    --pass-file) pass_file=$2; shift 2 ;;
    --sums-key) sums_key=$(realpath "$2"); shift 2 ;;
    --sums-gpg) sums_gpg=$2; shift 2 ;;
    --web-key) web_keys+=(--key "$(realpath "$2")"); shift 2 ;;
    *) usage ;;
  esac
done
if [[ -n $cert && -z $timestamp && $no_timestamp == 0 ]]; then
  echo "release.sh: --sign needs --timestamp URL; without a time stamp the signatures become" \
       "invalid when the certificate expires: say --no-timestamp to sign so anyway" >&2
  exit 2
fi
if [[ -n $sums_key ]] && ! openssl pkey -in "$sums_key" -noout -text 2>/dev/null | grep -q 'prime256v1'; then
  echo "release.sh: $sums_key is not a P-256 private key (talvox package keygen makes one)" >&2
  exit 2
fi

scripts/deps.sh --windows --release >/dev/null
export TZ=UTC LC_ALL=C.UTF-8
umask 022
jobs=2
build=$root/build-release

# --- The sources: HEAD exported, or the unpacked tarball this folder is. ------
if [[ -e .git ]] && git rev-parse --verify -q HEAD >/dev/null; then
  # Local changes are refused rather than left out silently; untracked files
  # cannot enter, as only the commit is exported.
  if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
    echo "release.sh: the checkout has uncommitted changes; commit them first" >&2
    exit 2
  fi
  src=$build/src
  rm -rf "$src" && mkdir -p "$src"
  # Extracted with the time of extraction (-m), so that make rebuilds what
  # changed even when HEAD is older than the last build; ccache answers the rest.
  git archive --format=tar HEAD | tar -x -m -C "$src"
  from_git=1
else
  src=$root
  from_git=0
fi
commit=$(sed -n 's/^commit=//p' "$src/packaging/source-commit")
commit_time=$(sed -n 's/^time=//p' "$src/packaging/source-commit")
if [[ ! $commit =~ ^[0-9a-f]{40}$ || ! $commit_time =~ ^[0-9]+$ ]]; then
  echo "release.sh: $root is neither a git checkout nor sources exported by git archive" \
       "(packaging/source-commit is not filled in)" >&2
  exit 2
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$commit_time}
if ((!from_git)); then
  echo "release.sh: not a git checkout: building the unpacked sources of commit $commit;" \
       "the source tarball is not made again (these sources came from it)"
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
made=$(mktemp -d "$out/.release.XXXXXX")
trap 'rm -rf "$made"' EXIT
# The release's files in the order SHA256SUMS lists them, and what the SBOM
# is to describe. Another file joins the release in a few lines: write it to
# $made, add its name to released, and add "--artefact FILE" to sbom_items,
# followed by "--program MEMBER BUILD-DIR LINK-MAP" for each program in it.
released=()
sbom_items=()

homepage_setting=(-UTALVOX_HOMEPAGE)
[[ -n ${TALVOX_HOMEPAGE:-} ]] && homepage_setting=(-DTALVOX_HOMEPAGE="$TALVOX_HOMEPAGE")
maintainer=${TALVOX_MAINTAINER:-Kestrova <talvox-update@kestrova.invalid>}

# --- Builds: only what the release needs. ------------------------------------
common=(-DCMAKE_BUILD_TYPE=Release -DTALVOX_BUILD_TESTS=OFF -DTALVOX_BUILD_BENCH=OFF
        -DTALVOX_TEST_FLASHLOADER=OFF -DTALVOX_FLASHLOADER_IMAGE= -DTALVOX_MAP_BUILD_PATHS=ON
        "${homepage_setting[@]}")
echo "== Windows programs (mingw-w64, Release)"
cmake --no-warn-unused-cli -S "$src" -B "$build/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      "${common[@]}" -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s >/dev/null
cmake --build "$build/windows" -j$jobs --target talvox TALVOX_UpdateTool >/dev/null

echo "== Linux program (Release, /usr)"
# The usbredir card server is a test instrument: not in the package.
cmake -S "$src" -B "$build/linux" -DCMAKE_INSTALL_PREFIX=/usr -DTALVOX_USBREDIR_SERVER=OFF \
      "${common[@]}" >/dev/null
cmake --build "$build/linux" -j$jobs --target talvox >/dev/null
generated() { sed -n "s/^#define $1 \"\(.*\)\"$/\1/p" "$build/linux/generated/talvox_version.h"; }
version=$(generated TALVOX_VERSION)
homepage=$(generated TALVOX_HOMEPAGE)
copyright=$(generated TALVOX_COPYRIGHT)
[[ -n $version && -n $homepage ]] || { echo "release.sh: no version or home in talvox_version.h" >&2; exit 1; }

# The Debian package's version is the changelog's, whose upstream part must
# be the project's.
debian_changelog=$made/changelog.Debian
# This version's section of the project's changelog.
notes=$(awk -v v="$version" '/^## / { keep = ($2 == v) } keep' "$src/CHANGELOG.md")
if [[ -z $notes ]]; then
  echo "release.sh: CHANGELOG.md has no section \"## $version\"" >&2
  exit 1
fi

# Files of a staging folder get the commit's time, so that no archive carries
# the time of this build.
stamp() { find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }
# Windows text: CR LF line ends and a UTF-8 byte order mark, so that every
# Notepad shows the lines and PowerShell 5.1 reads the Chinese as UTF-8.
windows_text() { { printf '\xef\xbb\xbf'; sed 's/\r*$/\r/' "$1"; } >"$2"; }
substitute() {
  sed -e "s|@VERSION@|$version|g" -e "s|@HOMEPAGE@|$homepage|g" -e "s|@COPYRIGHT@|$copyright|g" \
      -e "s|@MAINTAINER@|$maintainer|g" "$@"
}

substitute "$src/packaging/debian/changelog" >"$debian_changelog"
deb_version=$(dpkg-parsechangelog -l "$debian_changelog" -S Version)
if [[ ${deb_version%-*} != "$version" ]]; then
  echo "release.sh: packaging/debian/changelog's top entry is $deb_version; the project is $version" >&2
  exit 1
fi

# --- Windows zip. ---------------------------------------------------------------
zip_name=talvox-update-$version-win64
echo "== $zip_name.zip"
stage=$build/stage/$zip_name
rm -rf "$build/stage" && mkdir -p "$stage"
# Stripped by the linker (-s above): strip would stamp the header with a time.
cp "$build/windows/bin/talvox.exe" "$build/windows/bin/TALVOX_UpdateTool.exe" "$stage/"
if [[ -n $cert ]]; then
  # The program name as Windows shows it in the signature's details and in
  # its prompts: ASCII, which the signature's text field holds as it is.
  sign=(osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "TALVOX firmware update tool" -i "$homepage")
  [[ -n $pkcs11_module ]] && sign+=(-pkcs11module "$pkcs11_module")
  [[ -n $pass_file ]] && sign+=(-readpass "$pass_file")
  [[ -n $timestamp ]] && sign+=(-ts "$timestamp")
  for exe in talvox TALVOX_UpdateTool; do
    "${sign[@]}" -in "$stage/$exe.exe" -out "$stage/$exe.signed.exe" >/dev/null
    mv "$stage/$exe.signed.exe" "$stage/$exe.exe"
  done
fi
windows_text <(substitute "$src/packaging/windows/README.txt") "$stage/README.txt"
windows_text "$src/CHANGELOG.md" "$stage/CHANGELOG.txt"
windows_text "$src/LICENSE" "$stage/LICENSE.txt"
windows_text "$src/THIRD_PARTY_NOTICES" "$stage/THIRD_PARTY_NOTICES.txt"
(cd "$stage" && LC_ALL=C ls | grep -v '^SHA256SUMS$' | xargs sha256sum >SHA256SUMS)
chmod 0644 "$stage"/*
stamp "$stage"
python3 scripts/release-zip.py "$made/$zip_name.zip" "$build/stage" "$zip_name"
released+=("$zip_name.zip")
sbom_items+=(--artefact "$made/$zip_name.zip"
             --program "$zip_name/talvox.exe" "$build/windows" "$build/windows/link-maps/talvox.map"
             --program "$zip_name/TALVOX_UpdateTool.exe" "$build/windows"
                       "$build/windows/link-maps/TALVOX_UpdateTool.map")

# --- Debian package. --------------------------------------------------------------
deb_name=talvox-update_${deb_version}_amd64.deb
echo "== $deb_name"
deb=$build/stage/deb
doc=$deb/usr/share/doc/talvox-update
mkdir -p "$deb/DEBIAN" "$doc/docs" "$deb/usr/share/lintian/overrides"
DESTDIR=$deb cmake --install "$build/linux" >/dev/null
# As dh_strip does: no symbols, and no .comment (the compilers' names).
strip --remove-section=.comment --remove-section=.note "$deb/usr/bin/talvox"
gzip -9n "$deb/usr/share/man/man1/talvox.1"
substitute "$src/packaging/debian/copyright" >"$doc/copyright"
cp "$src/THIRD_PARTY_NOTICES" "$src/README.md" "$doc/"
cp "$src/docs/"*.md "$doc/docs/"
gzip -9n <"$debian_changelog" >"$doc/changelog.Debian.gz"
gzip -9n <"$src/CHANGELOG.md" >"$doc/changelog.gz"
cp "$src/packaging/debian/lintian-overrides" "$deb/usr/share/lintian/overrides/talvox-update"
# Debian compresses documentation beyond a few kilobytes (the copyright file
# stays as it is).
find "$doc" -type f -size +4k ! -name copyright ! -name '*.gz' -exec gzip -9n {} +
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -type f ! -path "*/usr/bin/*" -exec chmod 0644 {} +
install -m 0755 "$src/packaging/debian/postinst" "$src/packaging/debian/postrm" "$deb/DEBIAN/"
# Dependencies (the packages that hold the shared libraries talvox links) and
# Installed-Size, both as Debian's tools compute them, in a folder laid out as
# a Debian source tree; as in a Debian build, the size counts the maintainer
# scripts, not the control file and md5sums made after it.
shlibs=$build/stage/shlibs
mkdir -p "$shlibs/debian"
printf 'Source: talvox-update\nMaintainer: %s\n\nPackage: talvox-update\nArchitecture: amd64\nDescription: -\n' \
       "$maintainer" >"$shlibs/debian/control"
cp "$debian_changelog" "$shlibs/debian/changelog"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$deb/usr/bin/talvox" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "release.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(cd "$shlibs" && dpkg-gencontrol -ptalvox-update -P"$deb" -T/dev/null -O 2>/dev/null |
       sed -n 's/^Installed-Size: //p')
[[ -n $size ]] || { echo "release.sh: dpkg-gencontrol gave no Installed-Size" >&2; exit 1; }
substitute -e "s/@DEB_VERSION@/$deb_version/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    "$src/packaging/debian/control" >"$deb/DEBIAN/control"
(cd "$deb" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
chmod 0644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
stamp "$deb"
dpkg-deb --root-owner-group -Zxz --build "$deb" "$made/$deb_name" >/dev/null
released+=("$deb_name")
sbom_items+=(--artefact "$made/$deb_name" --program usr/bin/talvox "$build/linux" "$build/linux/link-maps/talvox.map")

# --- Web page: the core as WebAssembly with the page, carrying the Linux
# build's flashloader, zipped with the commit's times. ---------------------------
web_name=talvox-update-web-$version
echo "== $web_name.zip"
"$src/scripts/build-web.sh" --host-build "$build/linux" --out "$build/web" "${web_keys[@]}" \
    --zip "$made/$web_name.zip" >/dev/null
released+=("$web_name.zip")
sbom_items+=(--artefact "$made/$web_name.zip")

# --- Sources. ----------------------------------------------------------------------
if ((from_git)); then
  echo "== talvox-update-$version.tar.gz"
  git -c tar.umask=0022 archive --format=tar --prefix="talvox-update-$version/" HEAD |
    gzip -9n >"$made/talvox-update-$version.tar.gz"
  released+=("talvox-update-$version.tar.gz")
else
  echo "== talvox-update-$version.tar.gz: not made (building from it)"
fi

# --- What each program contains: the SBOM, from the link maps and the
# compilers' dependency files of the builds above. ------------------------------
sbom=talvox-update-$version.spdx.json
echo "== $sbom"
python3 scripts/release-sbom.py "$made/$sbom" --name talvox-update --version "$version" \
  --homepage "$homepage" --commit "$commit" --flashloader-map "$build/linux/firmware/flashloader.map" \
  "${sbom_items[@]}"

# --- Release notes: this version's changelog section and the files. -------------
notes_name=talvox-update-$version-release-notes.md
{
  heading=${notes%%$'\n'*}
  echo "# talvox-update ${heading#'## '}"
  echo
  echo "From commit $commit. Home: $homepage"
  echo "$notes" | tail -n +2
  echo
  echo "## Files"
  echo
  for file in "${released[@]}"; do
    echo "- \`$file\` ($(stat -c %s "$made/$file") bytes)"
  done
  echo "- \`$sbom\`: what each program contains, with versions and licenses (SPDX 2.3)"
  echo
  echo "\`SHA256SUMS\` lists the SHA-256 of each; \`SHA256SUMS.sig\` or \`SHA256SUMS.asc\`, when present,"
  echo "is its signature (docs/releases.md says how to check it)."
} >"$made/$notes_name"
released+=("$notes_name" "$sbom")

# --- The checksum list and its signatures. ------------------------------------------
(cd "$made" && sha256sum "${released[@]}" >SHA256SUMS)
signed=()
if [[ -n $sums_key ]]; then
  # The signature file of a package (docs/package-signing.md), over SHA256SUMS.
  (cd "$made" &&
   { echo talvox-package-signature-v1
     echo "sha256: $(sha256sum <SHA256SUMS | cut -c1-64)"
     echo "length: $(stat -c %s SHA256SUMS)"
     echo "key-id: $(openssl pkey -in "$sums_key" -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-16)"
     echo "signed: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
     echo "comment: talvox-update $version SHA256SUMS"; } >statement.txt &&
   openssl dgst -sha256 -sign "$sums_key" -out signature.der statement.txt &&
   { cat statement.txt; echo "signature: $(base64 -w0 signature.der)"; } >SHA256SUMS.sig &&
   rm statement.txt signature.der)
  signed+=(SHA256SUMS.sig)
fi
if [[ -n $sums_gpg ]]; then
  gpg --batch --yes --local-user "$sums_gpg" --armor --detach-sign -o "$made/SHA256SUMS.asc" "$made/SHA256SUMS"
  signed+=(SHA256SUMS.asc)
fi

for file in "${released[@]}" SHA256SUMS "${signed[@]}"; do
  mv -f "$made/$file" "$out/$file"
done
cat "$out/SHA256SUMS"
