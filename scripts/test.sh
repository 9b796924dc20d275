#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test, in
# two build trees:
#   1. GCC, RelWithDebInfo: everything (the benchmarks only compile); unit,
#      end-to-end and lab tests;
#   2. clang-16 instrumented (scripts/instrumented.sh): the unit tests under
#      AddressSanitizer + UndefinedBehaviorSanitizer, then every fuzz target
#      for a bounded number of inputs.
# Each phase prints how long it took on standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# ccache (when installed) hits across clones at other paths on this machine.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

# phase <title> <command...>: runs the command and reports its duration.
phase() {
  local title="$1" start=$SECONDS
  shift
  echo "== $title" >&2
  "$@"
  echo "== $title took $((SECONDS - start)) s" >&2
}

# ctest with the output of failures; a test binary that hangs fails after
# 15 minutes instead of holding CI (the end-to-end tests set their own).
run_ctest() { ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 900 "${@:2}"; }

all_start=$SECONDS
phase "setup" bash "$root/scripts/setup.sh"

phase "GCC build" bash "$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "unit, end-to-end and lab tests" run_ctest "$root/build/test"

phase "instrumented clang build" bash "$root/scripts/instrumented.sh" unit_tests fuzzers
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
phase "unit tests under ASan + UBSan" run_ctest "$root/build/clang" -L unit
phase "fuzz targets (bounded)" bash "$root/scripts/fuzz.sh" "${TARND_FUZZ_RUNS:-20000}"
echo "all tests passed in $((SECONDS - all_start)) s" >&2
