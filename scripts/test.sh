#!/usr/bin/env bash
# All tests: the unit and end-to-end tests, the same tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, each fuzz target for about
# a minute (TALVOX_FUZZ_SECONDS overrides), the Windows programs under Wine and
# the release files (scripts/release-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --fuzz --windows --guest --release
jobs=2

echo "== Include rule between the layers (docs/architecture.md)"
python3 scripts/check-includes.py .
fuzz_seconds="${TALVOX_FUZZ_SECONDS:-60}"

# The first build embeds our own flashloader firmware, so the tests run the
# boot-ROM stage through the command line too, and the emulator runs that very
# image; the sanitizer build has no flashloader, as a build without one has.
echo "== Build and test (RelWithDebInfo, our flashloader embedded)"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOX_BUILD_BENCH=ON \
      -DTALVOX_TEST_FLASHLOADER=OFF >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs"

echo "== Guest tests: the Linux backend against Debian's kernel in a QEMU guest"
python3 scripts/guest/guest_tests.py build-test

echo "== Build and test under ASan+UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTALVOX_SANITIZE=ON \
      -DTALVOX_BUILD_BENCH=OFF -DTALVOX_FLASHLOADER_FIRMWARE=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== Fuzz targets (${fuzz_seconds} s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTALVOX_BUILD_FUZZ=ON -DTALVOX_BUILD_TESTS=OFF -DTALVOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
for target in build-fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  corpus_seed="fuzz/corpus/${name#fuzz_}"
  work="build-fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work"
  seeds=()
  [[ -d "$corpus_seed" ]] && seeds+=("$corpus_seed")
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | tail -n 12
done

echo "== Windows programs: mingw-w64 build, tests under Wine"
scripts/test-windows.sh

echo "== Release files: reproducible, signed, installed and removed"
scripts/release-check.sh

# Reached only when every step above passed (set -e, pipefail).
unit=$(ctest --test-dir build-test -N | sed -n 's/^Total Tests: //p')
asan=$(ctest --test-dir build-asan -N | sed -n 's/^Total Tests: //p')
windows=$(ctest --test-dir build-windows -N | sed -n 's/^Total Tests: //p')
fuzz=$(ls build-fuzz/bin/fuzz_* | wc -l)
echo "Summary: ${unit} tests, ${asan} tests under ASan+UBSan, ${windows} Windows tests under Wine," \
     "${fuzz} fuzz targets"
echo "$((unit + asan + windows + fuzz)) passed, 0 failed"
