#!/usr/bin/env bash
# Side by side on one lab path: the prober benchmark, mtr and scamper, each
# inside the lab's client namespace, probing r1 (10.66.1.2) with bounded
# counts. Prints probes per second and CPU time (user + system) per probe.
#
#   scripts/bench_probers.sh [build dir]     (root; builds its own lab)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
prefix="pb$$"
client="$prefix-client"
dst=10.66.1.2
n=20000  # probes for each peer

cleanup() { bash "$root/scripts/lab.sh" down "$prefix"; rm -f "${targets:-}"; }
trap cleanup EXIT
bash "$root/scripts/lab.sh" up "$prefix"
# r1 answers every TTL-1 probe (the kernel's global ICMP limit otherwise
# allows 1000 errors a second); the client admits ping sockets.
ip netns exec "$prefix-r1" sysctl -qw net.ipv4.icmp_msgs_per_sec=10000000 net.ipv4.icmp_msgs_burst=10000000
ip netns exec "$client" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

in_client() { ip netns exec "$client" "$@"; }

# cpu <label> <probes> <command...>: the command's CPU time per probe.
cpu() {
  local label="$1" probes="$2" out
  shift 2
  local log
  log=$(mktemp)
  if ! /usr/bin/time -o "$log.time" -f '%U %S %e' "$@" >"$log" 2>&1; then
    echo "$label: failed:" >&2
    tail -5 "$log" >&2
  fi
  read -r u s e < <(tail -1 "$log.time")
  rm -f "$log" "$log.time"
  awk -v l="$label" -v n="$probes" -v u="$u" -v s="$s" -v e="$e" 'BEGIN {
    printf "%-34s %8d probes %8.1f s %10.0f probes/s %8.2f us CPU/probe\n", l, n, e, n / e, (u + s) * 1e6 / n }'
}

echo "== tarnd prober (Google Benchmark, 50 bursts of 1000 probes each) =="
[[ -n "${SKIP_TARND:-}" ]] || in_client env TARND_BENCH_DST="$dst" "$build/bench/prober_bench" --benchmark_counters_tabular=true

echo "== peers =="
[[ -n "${SKIP_MTR:-}" ]] || cpu "mtr -m 1 -i 0.001 (echo)" "$n" ip netns exec "$client" mtr -n -r -c "$n" -i 0.001 -m 1 "$dst"
# scamper paces one ping task at 1 probe/s (it did not go faster here), so
# its figure is CPU per probe at that pace, start-up included.
cpu "scamper ping -c 30 (1 probe/s)" 30 ip netns exec "$client" timeout 120 scamper -c "ping -c 30" -i "$dst"
