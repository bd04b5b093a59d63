#!/usr/bin/env bash
# talvox.exe (CNG, under Wine) and openssl check each other's package
# signatures: ours verified by openssl with the commands of
# docs/package-signing.md, openssl's key used by talvox.exe, and a signature
# openssl made verified by talvox.exe; a changed statement is refused.
# Arguments: talvox.exe, scripts/wine-run.sh, a package, a scratch folder.
set -euo pipefail
exe=$1 wine_run=$2 sample=$3 dir=$4
rm -rf "$dir"
mkdir -p "$dir"
cp "$sample" "$dir/fw.ekf"
cd "$dir"
talvox() { "$wine_run" "$exe" "$@" >"$dir/last.txt"; }

talvox package keygen "Z:$dir/ours.pem"
talvox package sign --key "Z:$dir/ours.pem" "Z:$dir/fw.ekf" --comment windows
head -n 6 fw.ekf.sig >statement.txt
sed -n 's/^signature: //p' fw.ekf.sig | base64 -d >signature.der
openssl dgst -sha256 -verify ours.pub.pem -signature signature.der statement.txt
openssl pkey -in ours.pem -noout -check

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out theirs.pem 2>/dev/null
openssl pkey -in theirs.pem -pubout -out theirs.pub.pem
talvox package sign --key "Z:$dir/theirs.pem" "Z:$dir/fw.ekf"
talvox package verify "Z:$dir/fw.ekf" --key "Z:$dir/theirs.pub.pem"

{
  echo talvox-package-signature-v1
  echo "sha256: $(openssl dgst -sha256 -r fw.ekf | cut -c1-64)"
  echo "length: $(wc -c <fw.ekf | tr -d ' ')"
  echo "key-id: $(openssl pkey -pubin -in theirs.pub.pem -outform DER | openssl dgst -sha256 -r | cut -c1-16)"
  echo "signed: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "comment: openssl"
} >theirs-statement.txt
openssl dgst -sha256 -sign theirs.pem -out theirs-signature.der theirs-statement.txt
{ cat theirs-statement.txt; echo "signature: $(base64 -w0 theirs-signature.der)"; } >fw.ekf.sig
talvox package verify "Z:$dir/fw.ekf" --key "Z:$dir/theirs.pub.pem"
grep -q "固件包签名有效" last.txt

sed -i 's/^comment: openssl$/comment: changed/' fw.ekf.sig
if talvox package verify "Z:$dir/fw.ekf" --key "Z:$dir/theirs.pub.pem"; then
  echo "a changed statement was accepted" >&2
  exit 1
fi
grep -q "固件包与签名不符" last.txt
echo "talvox.exe and openssl agree"
