#!/usr/bin/env bash
# The whole engine beside scamper on the same lab: 254 destinations behind
# the three routers (AnyIP addresses of the lab's server), probed first by
# `tarnd serve` (every target at 100 ms, "maxPps" 100000) and then by scamper
# tracing the same list at 10,000 probes/s. Prints one line each: CPU time
# (user + system) per probe counted leaving the client namespace, and the
# mean depth of those probes (how many hops each reached, from the hops'
# receive counters). A third line gives the lab's own cost of a round trip
# (ping -f, to the first router and to the server) and, from it, the share
# of each tool's figure that the lab's forwarding alone would cost at that
# tool's depth: the two tools probe different depths (shared first hops
# leave tarnd mostly the probes that reach the destination), and each hop a
# probe crosses costs its sender's core the forwarding.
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

cleanup() {
  bash "$root/scripts/lab.sh" down "$prefix"
  rm -f "$targets" "$list" "$list.out" "$list.tarnd" "$list.scamper"
}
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
hops="$prefix-r1:west,$prefix-r2:west,$prefix-r3:west,$prefix-server:west"
arrivals() {
  local sum=0 h
  for h in ${hops//,/ }; do
    sum=$((sum + $(ip netns exec "${h%%:*}" cat "/sys/class/net/${h#*:}/statistics/rx_packets")))
  done
  echo "$sum"
}

timeout $((warmup + steady + 120)) python3 "$root/bench/engine_load.py" --tarnd "$build/cmd/tarnd/tarnd" \
  --netns "$client" --iface east --targets "$targets" --interval-ms 100 --max-pps 100000 \
  --warmup "$warmup" --steady "$steady" --label "tarnd serve" --hops "$hops" | tee "$list.tarnd"

# scamper: the list repeated so that its traces last about STEADY seconds at
# 10,000 probes/s (a trace through this lab sends 4 to 5 probes).
reps=$(( (steady * 10000 / 5 + 253) / 254 ))
for ((r = 0; r < reps; r++)); do cat "$targets"; done >"$list"
tx() { ip netns exec "$client" cat /sys/class/net/east/statistics/tx_packets; }
p0=$(tx)
a0=$(arrivals)
/usr/bin/time -o "$list.time" -f '%U %S %e' timeout $((steady * 4 + 60)) \
  ip netns exec "$client" scamper -p 10000 -w 0 -O text -c "trace -P icmp-paris -q 1 -w 1" \
  -f "$list" >"$list.out" 2>&1 || echo "side_by_side.sh: scamper failed: $(tail -3 "$list.out")" >&2
p1=$(tx)
a1=$(arrivals)
read -r u s e < <(tail -1 "$list.time")
rm -f "$list.time"
load=$(cut -d' ' -f1 /proc/loadavg)
awk -v n=$((p1 - p0)) -v a=$((a1 - a0)) -v u="$u" -v s="$s" -v e="$e" -v l="$load" 'BEGIN {
  printf "scamper -p 10000: targets 254: CPU %.1f %% of one core, %.1f us CPU/probe, %.0f probes/s, mean depth %.2f hops, in %.0f s, load %s\n",
    100 * (u + s) / e, (u + s) * 1e6 / (n > 0 ? n : 1), n / e, a / (n > 0 ? n : 1), e, l }' | tee "$list.scamper"

# The lab's floor: ping -f's CPU per round trip to the first router (depth
# 1) and to the server (depth 4), 50,000 each, bounded in time too. A round
# trip to depth d then costs about f1 + (f4 - f1) * (d - 1) / 3: what each
# tool's probes would cost at their mean depth if the tool itself cost
# nothing.
floor() {  # floor <address>: microseconds of CPU per round trip
  local out
  out=$( { /usr/bin/time -f '%U %S' timeout 60 ip netns exec "$client" \
    ping -q -f -c 50000 -w 50 "$1" >/dev/null; } 2>&1 | tail -1)
  awk -v t="$out" 'BEGIN { split(t, x, " "); printf "%.2f", (x[1] + x[2]) * 1e6 / 50000 }'
}
f1=$(floor 10.66.1.2)
f4=$(floor 10.66.4.2)
echo "lab floor (ping -f): $f1 us per round trip to the first router, $f4 us to the server"
at_depth() {  # at_depth <label> <line>: the line's CPU/probe and the floor at its depth
  awk -v f1="$f1" -v f4="$f4" -v label="$1" '{
    for (i = 1; i < NF; i++) {
      if ($(i + 1) == "us" && $(i + 2) == "CPU/probe,") cpu = $i
      if ($i == "depth") d = $(i + 1)
    }
    fl = f1 + (f4 - f1) * (d - 1) / 3
    printf "  %s: %.1f us CPU/probe at mean depth %.2f; the lab alone %.1f us; the rest %.1f us\n", label, cpu, d, fl, cpu - fl
  }' <<<"$2"
}
at_depth "tarnd serve" "$(tail -1 "$list.tarnd")"
at_depth "scamper" "$(tail -1 "$list.scamper")"
