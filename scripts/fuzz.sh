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

# fuzz_one <binary> <failures folder>: one bounded run; a failure prints the
# end of its log (which holds the crashing input) and leaves a mark.
fuzz_one() {
  local bin="$1" failures="$2" name work
  name="$(basename "$bin")"
  local corpus="$root/fuzz/corpus/$name"
  work="$(mktemp -d)"
  local seeds=()
  [[ -d "$corpus" ]] && seeds=("$corpus")
  echo "fuzz: $name ($runs runs)" >&2
  if ! "$bin" -runs="$runs" -seed="${TARND_FUZZ_SEED:-1}" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" "${seeds[@]}" 2>"$work/log"; then
    echo "fuzz: $name failed:" >&2
    tail -40 "$work/log" >&2
    touch "$failures/$name"
  fi
  rm -rf "$work"
}

# The targets run single-threaded, so one per core (TARND_FUZZ_JOBS).
parallel="${TARND_FUZZ_JOBS:-$(nproc)}"
failures="$(mktemp -d)"
trap 'rm -rf "$failures"' EXIT
for bin in "$dir"/fuzz/*_fuzz; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  fuzz_one "$bin" "$failures" &
done
wait
failed=("$failures"/*)
if ((${#failed[@]})); then
  echo "fuzz: failed: $(cd "$failures" && echo *)" >&2
  exit 1
fi
