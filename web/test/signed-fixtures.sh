#!/usr/bin/env bash
# The signed fixtures of the page's browser tests, made with the host's tool:
# a key pair (OUT/site.pem, OUT/site.pub.pem), the sample package signed by
# it (OUT/signed.ekf + .sig), and a tampered package: the same firmware with
# one byte changed, packed again, with the signed package's .sig beside it.
#
#   web/test/signed-fixtures.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
talvox=$build/bin/talvox
rm -rf "$out"
mkdir -p "$out"
"$talvox" package keygen "$out/site.pem" >/dev/null
cp "$build/sample/sample.ekf" "$out/signed.ekf"
"$talvox" package sign "$out/signed.ekf" --key "$out/site.pem" >/dev/null
python3 - "$build/sample/sample_firmware.bin" "$out/tampered.bin" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[0x2000] ^= 0x01
open(sys.argv[2], "wb").write(data)
PY
"$talvox" package pack --core "$out/tampered.bin" -o "$out/tampered.ekf" >/dev/null
cp "$out/signed.ekf.sig" "$out/tampered.ekf.sig"
