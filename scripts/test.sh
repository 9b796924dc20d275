#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
#   1. the normal build: unit, end-to-end and lab tests;
#   2. the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. every fuzz target for a bounded number of inputs (clang).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/setup.sh"

echo "== build and test" >&2
bash "$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"

echo "== unit tests under ASan + UBSan" >&2
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARND_SANITIZE=ON -DTARND_BENCH=OFF >/dev/null
# Only the unit test binaries: the end-to-end tests ran above.
unit_targets=$(ninja -C "$root/build/asan" -t targets all | sed -n 's/^\([a-z]*_tests\): .*/\1/p' | grep -v '^e2e_tests$' | sort -u)
ninja -C "$root/build/asan" $unit_targets
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -L unit

echo "== fuzz targets (bounded)" >&2
bash "$root/scripts/fuzz.sh" "${TARND_FUZZ_RUNS:-20000}"
echo "all tests passed" >&2
