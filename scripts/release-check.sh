#!/usr/bin/env bash
# CI's check of the release files (scripts/release.sh):
#   1. only what is committed: built in the checkout with an untracked source
#      file and an untracked document, neither is in any of the files;
#   2. reproducible, and rebuildable from the source tarball: unpacked without
#      git in a tmpfs (another folder and filesystem) a while later, it builds
#      byte-identical zip, .deb and SBOM, says that it makes no tarball, and
#      makes none; a build that fails half-way leaves its output folder empty;
#   3. signed: with a throw-away self-signed certificate both programs carry
#      an Authenticode signature that osslsigncode verifies, with an ASCII
#      program name, and take nothing else from the signing than the
#      signature; signing without a time stamp needs --no-timestamp;
#      SHA256SUMS is signed with a P-256 key (checked with openssl, as
#      docs/package-signing.md shows) and with OpenPGP (gpg --verify);
#   4. the .deb: lintian -I --pedantic finds nothing; Installed-Size is the
#      sum dpkg-gencontrol makes; the hardening of the programs; the changelogs,
#      a home page, no usbredir server, a udev trigger of the cards alone; the
#      documented dependencies are the real ones; it installs on this machine
#      (CI's machine is root and disposable), its commands run, its udev rules
#      land, and it is removed leaving nothing;
#   5. the SBOM names every component each program links, with the programs'
#      real checksums; the release notes have this version's section;
#   6. the Windows zip: text files with CR LF and a byte order mark, README
#      with the home and an uninstall section; unpacked, the programs run and
#      carry their resources, manifests and version records under Wine.
# Needs the Windows test tree (scripts/test-windows.sh) for the resource check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d /tmp/talvox-release-check.XXXXXX)
shm=""
probes=()
cleanup() {
  ((${#probes[@]})) && rm -f "${probes[@]}"
  [[ -n $shm ]] && rm -rf "$shm"
  rm -rf "$work"
}
trap cleanup EXIT
# ccache stays on: it answers the tarball's build from the first folder's objects only
# where the preprocessed source, whose paths are already mapped, and the flags
# are the same, so where the compiler would write the same bytes anyway. No
# base folder: it would rewrite the folders' paths alike before ccache looks,
# and could hide a path that leaks into an object.
unset CCACHE_BASEDIR
fail() { echo "release check: $*" >&2; exit 1; }

echo "== Release, first build ($root, with untracked files)"
# An untracked source file that the build's glob would take, and an untracked
# document that the package's docs/*.md would: neither may reach the release.
probe=talvox-untracked-probe-7f3a
probes=(cli/zz_untracked_probe.cpp docs/zz-untracked-probe.md)
printf '#include <cstdio>\nnamespace { struct P { P() { std::puts("%s"); } } p; }\n' "$probe" >"${probes[0]}"
echo "# $probe" >"${probes[1]}"
scripts/release.sh --out "$work/a"
rm -f "${probes[@]}"
version=$(sed -n 's/^#define TALVOX_VERSION "\(.*\)"$/\1/p' build-release/linux/generated/talvox_version.h)
homepage=$(sed -n 's/^#define TALVOX_HOMEPAGE "\(.*\)"$/\1/p' build-release/linux/generated/talvox_version.h)
zip=talvox-update-$version-win64.zip
web=talvox-update-web-$version.zip
deb=$(cd "$work/a" && ls talvox-update_*_amd64.deb)
sbom=talvox-update-$version.spdx.json
notes=talvox-update-$version-release-notes.md
tarball=talvox-update-$version.tar.gz
files=$(cut -c67- "$work/a/SHA256SUMS")
for file in "$zip" "$web" "$deb" "$tarball" "$sbom" "$notes"; do
  grep -qxF "$file" <<<"$files" || fail "SHA256SUMS does not list $file"
done
(cd "$work/a" && sha256sum --quiet -c SHA256SUMS)
# The programs and documents must not carry the probe's text (the tarball
# does, in this script), nor any archive the probes' files.
mkdir "$work/probe" && (cd "$work/probe" && unzip -q "$work/a/$zip" && unzip -q "$work/a/$web" &&
                         dpkg-deb -x "$work/a/$deb" deb)
# The web page's zip is the site in one folder, the core's WebAssembly with it.
for member in index.html talvox.js talvox.wasm; do
  [[ -f "$work/probe/talvox-update-web-$version/$member" ]] || fail "$web has no $member"
done
if grep -rqa "$probe" "$work/probe" || { find "$work/probe"; tar -tzf "$work/a/$tarball"; } | grep -q 'zz.untracked'; then
  fail "an untracked file of the checkout went into the release"
fi
rm -rf "$work/probe"

echo "== Release from the unpacked source tarball, in a tmpfs, without git"
shm=$(mktemp -d /dev/shm/talvox-release-check.XXXXXX)
[[ $(stat -f -c %T "$shm") == tmpfs ]] || fail "/dev/shm is not a tmpfs"
tar -xzf "$work/a/$tarball" -C "$shm"
tree=$shm/talvox-update-$version
[[ ! -e $tree/.git ]] || fail "the tarball holds a .git"
(cd "$tree" && scripts/release.sh --out "$shm/out" | tee "$work/tarball.log" | grep -v '^[0-9a-f]\{64\} ')
grep -q "not made" "$work/tarball.log" || fail "the build from the tarball does not say that it makes no tarball"
[[ ! -e $shm/out/$tarball ]] || fail "the build from the tarball made a tarball"
for file in "$zip" "$web" "$deb" "$sbom"; do
  cmp "$work/a/$file" "$shm/out/$file"
done
echo "identical from the tarball in a tmpfs (another folder and filesystem, no git, no untracked" \
     "files): $zip, $web, $deb, $sbom"
# A build that fails after the zip (here: no dpkg-deb) leaves nothing behind.
mkdir "$work/fakebin"
printf '#!/bin/sh\necho "dpkg-deb: made to fail" >&2\nexit 1\n' >"$work/fakebin/dpkg-deb"
chmod +x "$work/fakebin/dpkg-deb"
mkdir "$work/failed"
if (cd "$tree" && PATH=$work/fakebin:$PATH scripts/release.sh --out "$work/failed" >/dev/null 2>&1); then
  fail "release.sh succeeded without dpkg-deb"
fi
[[ -z $(ls -A "$work/failed") ]] || fail "a failed release left files behind: $(ls -A "$work/failed")"
echo "a failed build leaves its output folder empty"
rm -rf "$shm"
shm=""

echo "== Signed programs and checksum list"
openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 2 -subj "/CN=talvox-update CI throw-away" \
        -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
if scripts/release.sh --out "$work/signed" --sign "$work/cert.pem" "$work/key.pem" >"$work/sign.log" 2>&1; then
  fail "release.sh signed without a time stamp and without --no-timestamp"
fi
grep -q -- "--no-timestamp" "$work/sign.log" || fail "signing without a time stamp: no word of --no-timestamp"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/sums.pem" 2>/dev/null
openssl pkey -in "$work/sums.pem" -pubout -out "$work/sums.pub.pem"
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "talvox-update CI throw-away <ci@kestrova.invalid>" \
    ed25519 sign 1d 2>/dev/null
scripts/release.sh --out "$work/signed" --sign "$work/cert.pem" "$work/key.pem" --no-timestamp \
                   --sums-key "$work/sums.pem" --sums-gpg ci@kestrova.invalid >/dev/null
mkdir "$work/unsigned-zip" "$work/signed-zip"
unzip -q "$work/a/$zip" -d "$work/unsigned-zip"
unzip -q "$work/signed/$zip" -d "$work/signed-zip"
for exe in talvox.exe TALVOX_UpdateTool.exe; do
  signed=$work/signed-zip/talvox-update-$version-win64/$exe
  osslsigncode verify -CAfile "$work/cert.pem" -in "$signed" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; exit 1; }
  # The program name (SpcSpOpusInfo): an ASCII text in its IA5 form, or any
  # text in its Unicode form, never other bytes in the IA5 form.
  osslsigncode extract-signature -in "$signed" -out "$work/authenticode.der" >/dev/null
  python3 - "$work/authenticode.der" <<'EOF' || fail "$exe: the signature's program name is not shown as written"
import sys
der = open(sys.argv[1], "rb").read()
at = der.find(bytes.fromhex("060a2b06010401823702010c"))  # SpcSpOpusInfo
assert at >= 0, "no SpcSpOpusInfo"
# SET { SEQUENCE { [0] programName: [0] Unicode (BMPString) | [1] ASCII (IA5String) } }
at = der.index(b"\xa0", at + 12)
tag, length = der[at + 2], der[at + 3]
name = der[at + 4:at + 4 + length]
if tag == 0x81:
    assert all(b < 0x80 for b in name), f"IA5String with bytes beyond ASCII: {name!r}"
else:
    assert tag == 0x80, f"program name of tag {tag:#x}"
    name.decode("utf-16-be")
EOF
  osslsigncode remove-signature -in "$signed" -out "$work/stripped.exe" >/dev/null
  cmp "$work/stripped.exe" "$work/unsigned-zip/talvox-update-$version-win64/$exe"
  rm "$work/stripped.exe" "$work/authenticode.der"
  echo "$exe: signature verified; without it, the unsigned program"
done
(cd "$work/signed" && sha256sum --quiet -c SHA256SUMS)
# The checksum list's signature, checked as docs/package-signing.md checks a package's.
sig=$work/signed/SHA256SUMS.sig
head -n 6 "$sig" >"$work/statement.txt"
sed -n 's/^signature: //p' "$sig" | base64 -d >"$work/signature.der"
openssl dgst -sha256 -verify "$work/sums.pub.pem" -signature "$work/signature.der" "$work/statement.txt" >/dev/null
[[ $(sed -n 's/^sha256: //p' "$sig") == $(sha256sum <"$work/signed/SHA256SUMS" | cut -c1-64) ]] ||
  fail "SHA256SUMS.sig is of another file"
[[ $(sed -n 's/^length: //p' "$sig") == $(stat -c %s "$work/signed/SHA256SUMS") ]] ||
  fail "SHA256SUMS.sig gives another length"
gpg --batch --quiet --verify "$work/signed/SHA256SUMS.asc" "$work/signed/SHA256SUMS" 2>/dev/null
echo "SHA256SUMS: signature verified (P-256 and OpenPGP)"

echo "== The Debian package"
if ! lintian -I --pedantic --fail-on error,warning,info,pedantic "$work/a/$deb" >"$work/lintian.log" 2>&1; then
  grep -v 'running with root privileges' "$work/lintian.log" >&2
  fail "lintian found the tags above"
fi
echo "lintian -I --pedantic: clean"
mkdir "$work/deb" && dpkg-deb -R "$work/a/$deb" "$work/deb"
control=$work/deb/DEBIAN/control
# dpkg-gencontrol's Installed-Size: each file in 1 KiB units rounded up, one
# for each directory and each other entry, hard links once; of the whole tree
# as it was then, with the maintainer scripts, before the control file and
# md5sums were written.
size=$(cd "$work/deb" && find . ! -path ./DEBIAN/control ! -path ./DEBIAN/md5sums -printf '%y %s %i\n' |
       sort -u -k3,3 |
       awk '$1 == "f" || $1 == "l" { total += int(($2 + 1023) / 1024) } $1 != "f" && $1 != "l" { total += 1 }
            END { print total }')
[[ $(sed -n 's/^Installed-Size: //p' "$control") == "$size" ]] ||
  fail "Installed-Size is $(sed -n 's/^Installed-Size: //p' "$control"), dpkg-gencontrol's sum is $size"
grep -q "^Homepage: $homepage\$" "$control" || fail "no Homepage in the control file"
depends=$(sed -n 's/^Depends: //p' "$control")
if grep -qi usbredir <<<"$depends" || readelf -d "$work/deb/usr/bin/talvox" | grep -qi usbredir; then
  fail "the package carries the usbredir server: $depends"
fi
python3 tests/release/check_hardening.py --fortify --stripped "$work/deb/usr/bin/talvox"
for file in changelog.Debian.gz changelog.gz copyright; do
  test -f "$work/deb/usr/share/doc/talvox-update/$file" || fail "no /usr/share/doc/talvox-update/$file"
done
zcat "$work/deb/usr/share/doc/talvox-update/changelog.gz" | grep -q "^## $version " ||
  fail "the package's changelog.gz has no section for $version"
# The documented dependencies are the real ones.
for package in $(sed 's/ *([^)]*)//g; s/,/ /g' <<<"$depends"); do
  for doc in docs/releases.md THIRD_PARTY_NOTICES; do
    grep -qw -- "$package" "$doc" || fail "$doc does not name the dependency $package"
  done
done
# postinst replays the events of the cards alone: the ids of the udev rules.
rules_ids=$(grep -o 'idVendor}=="[0-9a-f]*", ATTRS\?{idProduct}=="[0-9a-f]*"' packaging/udev/70-talvox.rules |
            sed 's/[^"]*"\([0-9a-f]*\)"[^"]*"\([0-9a-f]*\)"/\1:\2/' | sort -u)
trigger_ids=$(grep -o '[0-9a-f]\{4\}:[0-9a-f]\{4\}' "$work/deb/DEBIAN/postinst" | sort -u)
[[ $rules_ids == "$trigger_ids" ]] || fail "postinst triggers ${trigger_ids//$'\n'/ }, the rules are for ${rules_ids//$'\n'/ }"
if grep -q 'trigger.*--subsystem-match' "$work/deb/DEBIAN/postinst"; then
  fail "postinst triggers whole subsystems"
fi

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

echo "== The SBOM and the release notes"
python3 - "$work/a/$sbom" "$work/unsigned-zip/talvox-update-$version-win64" "$work/deb/usr/bin/talvox" <<'EOF'
import hashlib, json, sys
document = json.load(open(sys.argv[1]))
assert document["spdxVersion"] == "SPDX-2.3", document["spdxVersion"]
packages = {p["SPDXID"]: p for p in document["packages"]}
links = {}
for r in document["relationships"]:
    links.setdefault(r["spdxElementId"], []).append((r["relationshipType"], packages[r["relatedSpdxElement"]]))
def program(name):
    found = [p for p in packages.values() if p["name"] == name and p.get("primaryPackagePurpose") == "APPLICATION"]
    assert len(found) == 1, f"{name}: {len(found)} entries"
    return found[0]
def names(p, kind):
    return {c["name"] for t, c in links.get(p["SPDXID"], []) if t == kind}
expected = {  # program: (its file, what is linked in, what it links to dynamically)
    "talvox.exe": (sys.argv[2] + "/talvox.exe",
                   {"zlib", "CLI11", "nlohmann-json", "GCC runtime libraries", "mingw-w64 runtime and winpthreads"}, set()),
    "TALVOX_UpdateTool.exe": (sys.argv[2] + "/TALVOX_UpdateTool.exe",
                              {"GCC runtime libraries", "mingw-w64 runtime and winpthreads"}, set()),
    "talvox": (sys.argv[3], {"CLI11", "nlohmann-json"},
               {"GNU C Library", "GCC runtime libraries", "zlib", "OpenSSL", "systemd libraries", "libusb"}),
}
for name, (path, static, dynamic) in expected.items():
    p = program(name)
    assert p["checksums"][0]["checksumValue"] == hashlib.sha256(open(path, "rb").read()).hexdigest(), f"{name}: checksum"
    assert static <= names(p, "STATIC_LINK"), f"{name} links statically {names(p, 'STATIC_LINK')}"
    assert dynamic <= names(p, "DYNAMIC_LINK"), f"{name} links dynamically {names(p, 'DYNAMIC_LINK')}"
    assert "usbredir" not in names(p, "DYNAMIC_LINK") | names(p, "STATIC_LINK"), f"{name} links usbredir"
    assert "talvox-update flashloader firmware" in names(p, "CONTAINS"), f"{name}: no flashloader"
    for _, c in links.get(p["SPDXID"], []):
        assert c["versionInfo"] and c["licenseConcluded"] not in ("", "NOASSERTION"), c
flashloader = [p for p in packages.values() if p["SPDXID"] == "SPDXRef-flashloader"][0]
assert names(flashloader, "STATIC_LINK") == {"GCC runtime library libgcc"}, names(flashloader, "STATIC_LINK")
print("SBOM: every program with its checksum, its components, versions and licenses")
EOF
grep -q "^# talvox-update $version " "$work/a/$notes" && grep -q '^## Files' "$work/a/$notes" ||
  fail "$notes is not this version's notes"

echo "== The Windows zip under Wine"
folder=$work/unsigned-zip/talvox-update-$version-win64
for text in README.txt CHANGELOG.txt LICENSE.txt THIRD_PARTY_NOTICES.txt; do
  [[ $(head -c 3 "$folder/$text" | od -An -tx1 | tr -d ' ') == efbbbf ]] || fail "$text has no byte order mark"
  if grep -q $'[^\r]$' "$folder/$text" || grep -q '^$' "$folder/$text"; then
    fail "$text has lines without CR LF"
  fi
done
grep -qF "$homepage" "$folder/README.txt" || fail "README.txt does not give the home page"
grep -q '^卸载' "$folder/README.txt" && grep -q '^Uninstalling' "$folder/README.txt" ||
  fail "README.txt has no uninstall section"
python3 tests/release/check_hardening.py --stripped "$folder/talvox.exe" "$folder/TALVOX_UpdateTool.exe"
cmake --build build-windows --target release_exe_check >/dev/null
source scripts/wine-env.sh
wine_prepare
(cd "$folder" && sha256sum --quiet -c SHA256SUMS)
(cd "$folder" && "$root/scripts/wine-run.sh" ./talvox.exe --version)
(cd "$folder" && "$root/scripts/wine-run.sh" "$root/build-windows/bin/release_exe_check.exe" .)
