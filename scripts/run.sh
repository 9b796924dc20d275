#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds tarnd and runs it with the given
# arguments: scripts/run.sh trace 127.0.0.1 --count 3
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
TARND_BUILD_TARGETS=tarnd bash "$root/scripts/build.sh" "$root/build/release" \
  -DCMAKE_BUILD_TYPE=Release -DTARND_TESTS=OFF -DTARND_BENCH=OFF >&2
exec "$root/build/release/cmd/tarnd/tarnd" "$@"
