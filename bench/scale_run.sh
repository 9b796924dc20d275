#!/usr/bin/env bash
# The scale run: `tarnd serve` in a lab's client namespace with N targets,
# every one at 2.5 s and history on disk, the destinations being AnyIP
# addresses of a /16 that the lab's server answers for. After a warm-up it
# measures a steady window and prints one line per N: CPU % of one core,
# CPU per probe, probes/s, resident memory per target, overscheduled rounds.
#
#   bench/scale_run.sh [build dir] [N ...]     (root; default N: 1000 3000 10000)
#
# N "full" is the full-ring mode: 300 targets at 100 ms, measured after five
# minutes, when every ring holds 3,000 rounds (as many as a target at 2.5 s
# keeps for two hours), to show the resident memory a target costs with its
# ring full.
#
# Environment: WARMUP (s, default 30), STEADY (s, default 60), WATCH (s:
# print the engine's status that often while it runs), WRAP (a
# command to start tarnd under, e.g. "heaptrack -o /tmp/ht"). The lab is
# built for the run and torn down on exit, failure or interrupt; nothing is
# sent outside it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1000 3000 10000)
warmup="${WARMUP:-30}"
steady="${STEADY:-60}"
prefix="sc$$"
targets="$(mktemp)"

cleanup() { bash "$root/scripts/lab.sh" down "$prefix"; rm -f "$targets"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
[[ -x "$build/cmd/tarnd/tarnd" ]] || { echo "scale_run.sh: no $build/cmd/tarnd/tarnd" >&2; exit 2; }
# tarnd keeps a few files open per target and raises its soft limit to the
# hard one; a service manager's hard limit is far above what 10,000 targets
# need, a login shell's may be below it.
if [[ "$(ulimit -Hn)" != unlimited && "$(ulimit -Hn)" -lt 65536 ]]; then ulimit -Hn 65536 2>/dev/null || true; fi
bash "$root/scripts/lab.sh" up "$prefix"
# Every address of 10.77.0.0/16 is the server's own; the routers forward it
# along their default routes. Nobody limits ICMP errors at these rates.
ip -n "$prefix-server" route add local 10.77.0.0/16 dev lo
for n in r1 r2 r3 server; do
  ip netns exec "$prefix-$n" sysctl -qw net.ipv4.icmp_msgs_per_sec=10000000 net.ipv4.icmp_msgs_burst=10000000
done

for n in "${counts[@]}"; do
  interval=2500 label=scale warm="$warmup" keep="$steady"
  if [[ $n == full ]]; then
    n=300 interval=100 label=full-ring warm=290 keep=10
  fi
  python3 - "$n" >"$targets" <<'PY'
import sys
n = int(sys.argv[1])
for i in range(n):
    print(f"10.77.{1 + i // 250}.{1 + i % 250}")
PY
  timeout $((warm + keep + 120)) python3 "$root/bench/engine_load.py" --tarnd "$build/cmd/tarnd/tarnd" \
    --netns "$prefix-client" --iface east --targets "$targets" --interval-ms "$interval" \
    --max-pps 100000 --warmup "$warm" --steady "$keep" --label "$label" --wrap "${WRAP:-}" \
    --watch "${WATCH:-0}"
done
