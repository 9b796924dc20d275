#!/usr/bin/env bash
# Configures the clang-16 instrumented tree build/clang (AddressSanitizer,
# UndefinedBehaviorSanitizer and the fuzzer's coverage hooks) and builds the
# given targets in it: instrumented.sh unit_tests fuzzers. One tree serves the
# sanitizer run of the unit tests and the fuzz targets. -O1 keeps the
# sanitizers' reports exact while running the fuzz targets several times
# faster than -O0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
TARND_BUILD_TARGETS="$*" bash "$root/scripts/build.sh" "$root/build/clang" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_COMPILER=clang++-16 -DTARND_FUZZ=ON -DTARND_BENCH=OFF
