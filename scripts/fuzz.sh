#!/usr/bin/env bash
# Builds the libFuzzer targets in the instrumented clang tree (instrumented.sh)
# and runs each for a bounded number of inputs, starting from its seed corpus
# in fuzz/corpus/<target>/ when present: fuzz.sh [runs]. The seed is fixed (TARND_FUZZ_SEED, default 1) so a
# CI run is repeatable; longer runs with other seeds explore further.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-20000}"
dir="$root/build/clang"
bash "$root/scripts/instrumented.sh" fuzzers
shopt -s nullglob
for bin in "$dir"/fuzz/*_fuzz; do
  name="$(basename "$bin")"
  corpus="$root/fuzz/corpus/$name"
  work="$(mktemp -d)"
  seeds=()
  [[ -d "$corpus" ]] && seeds=("$corpus")
  echo "fuzz: $name ($runs runs)" >&2
  "$bin" -runs="$runs" -seed="${TARND_FUZZ_SEED:-1}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" "$work" "${seeds[@]}" 2>"$work/log" || {
    tail -40 "$work/log" >&2
    exit 1
  }
  rm -rf "$work"
done
