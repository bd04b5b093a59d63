#!/usr/bin/env bash
# Builds the web page: the core as WebAssembly (emscripten) with the page
# around it, as one folder, build-web/site (docs/web.md).
#
#   scripts/build-web.sh [--key PUBLIC.pem]... [--host-build DIR] [--out DIR] [--zip OUT.zip]
#
#   --key         a trusted public key built into the site (repeatable): with
#                 one, the page sends nothing to a card that is not signed by it
#   --host-build  a host build whose flashloader the page carries (default:
#                 build-web-host, configured here when missing)
#   --out         the web build's folder (default build-web)
#   --zip         also zip the site as talvox-update-web-VERSION/ with fixed
#                 times and order (SOURCE_DATE_EPOCH, else the last commit's)
set -euo pipefail
cd "$(dirname "$0")/.."
keys=()
host=build-web-host
out=build-web
zip=""
while (($#)); do
  case "$1" in
    --key) keys+=("$(realpath "$2")"); shift 2 ;;
    --host-build) host=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --zip) zip=$(realpath -m "$2"); shift 2 ;;
    *) echo "build-web.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
scripts/deps.sh --web

version=$(sed -n 's/^project(talvox_update .*VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
# The flashloader travels in the page as the host build packs it.
if [[ ! -f "$host/CMakeCache.txt" ]]; then
  cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=Release -DTALVOX_BUILD_TESTS=OFF \
        -DTALVOX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$host" -j2 --target talvox_flashloader >/dev/null

# Debian's emscripten finds its acorn only through NODE_PATH.
export NODE_PATH=/usr/share/nodejs
key_list=$(IFS=';'; echo "${keys[*]:-}")
emcmake cmake -S web -B "$out" -DCMAKE_BUILD_TYPE=Release \
        -DTALVOX_FLASHLOADER_BLOB="$(realpath "$host")/generated/flashloader_blob.cpp" \
        -DTALVOX_WEB_TRUSTED_KEYS="$key_list" -DTALVOX_WEB_VERSION="$version" >/dev/null
cmake --build "$out" -j2
echo "web page: $out/site ($(du -sk "$out/site" | cut -f1) KB, ${#keys[@]} trusted key(s))"

if [[ -n "$zip" ]]; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  cp -r "$out/site" "$stage/talvox-update-web-$version"
  scripts/release-zip.py "$zip" "$stage" "talvox-update-web-$version"
  echo "web page zip: $zip"
fi
