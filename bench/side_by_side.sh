#!/usr/bin/env bash
# The whole engine beside scamper on the same lab: 254 destinations behind
# the three routers (AnyIP addresses of the lab's server), probed first by
# `tarnd serve` (every target at 100 ms, "maxPps" 100000) and then by scamper
# tracing the same list at 10,000 probes/s. Prints one line each: CPU time
# (user + system) per probe counted leaving the client namespace.
#
#   bench/side_by_side.sh [build dir]     (root; builds its own lab)
#
# Environment: WARMUP (s, default 10), STEADY (s, default 20). Both runs are
# bounded in time; the lab is torn down on exit, failure or interrupt.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
warmup="${WARMUP:-10}"
steady="${STEADY:-20}"
prefix="sbs$$"
client="$prefix-client"
targets="$(mktemp)"
list="$(mktemp)"

cleanup() { bash "$root/scripts/lab.sh" down "$prefix"; rm -f "$targets" "$list" "$list.out"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
[[ -x "$build/cmd/tarnd/tarnd" ]] || { echo "side_by_side.sh: no $build/cmd/tarnd/tarnd" >&2; exit 2; }
command -v scamper >/dev/null || { echo "side_by_side.sh: scamper is not installed" >&2; exit 2; }
bash "$root/scripts/lab.sh" up "$prefix"
ip -n "$prefix-server" route add local 10.78.0.0/24 dev lo
for n in r1 r2 r3 server; do
  ip netns exec "$prefix-$n" sysctl -qw net.ipv4.icmp_msgs_per_sec=10000000 net.ipv4.icmp_msgs_burst=10000000
done
for i in $(seq 1 254); do echo "10.78.0.$i"; done >"$targets"

timeout $((warmup + steady + 120)) python3 "$root/bench/engine_load.py" --tarnd "$build/cmd/tarnd/tarnd" \
  --netns "$client" --iface east --targets "$targets" --interval-ms 100 --max-pps 100000 \
  --warmup "$warmup" --steady "$steady" --label "tarnd serve"

# scamper: the list repeated so that its traces last about STEADY seconds at
# 10,000 probes/s (a trace through this lab sends 4 to 5 probes).
reps=$(( (steady * 10000 / 5 + 253) / 254 ))
for ((r = 0; r < reps; r++)); do cat "$targets"; done >"$list"
tx() { ip netns exec "$client" cat /sys/class/net/east/statistics/tx_packets; }
p0=$(tx)
/usr/bin/time -o "$list.time" -f '%U %S %e' timeout $((steady * 4 + 60)) \
  ip netns exec "$client" scamper -p 10000 -w 0 -O text -c "trace -P icmp-paris -q 1 -w 1" \
  -f "$list" >"$list.out" 2>&1 || echo "side_by_side.sh: scamper failed: $(tail -3 "$list.out")" >&2
p1=$(tx)
read -r u s e < <(tail -1 "$list.time")
rm -f "$list.time"
load=$(cut -d' ' -f1 /proc/loadavg)
awk -v n=$((p1 - p0)) -v u="$u" -v s="$s" -v e="$e" -v l="$load" 'BEGIN {
  printf "scamper -p 10000: targets 254: CPU %.1f %% of one core, %.1f us CPU/probe, %.0f probes/s in %.0f s, load %s\n",
    100 * (u + s) / e, (u + s) * 1e6 / (n > 0 ? n : 1), n / e, e, l }'
