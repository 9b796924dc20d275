#!/usr/bin/env bash
# The network-namespace lab: a chain of five namespaces
#
#   <prefix>-client -- <prefix>-r1 -- <prefix>-r2 -- <prefix>-r3 -- <prefix>-server
#
# joined by veth links 1..4. On link k the node nearer the client is
# 10.66.k.1 / fd66:k::1 (interface "east"), the node nearer the server
# 10.66.k.2 / fd66:k::2 (interface "west"). Default routes lead along the
# chain towards the server; each router sends the links behind it back towards
# the client. The routers forward, no node limits its ICMP errors,
# IPv6 addresses skip duplicate detection so they work at once.
#
#   lab.sh up <prefix>     build the lab (a failed build is torn down again)
#   lab.sh up <prefix> ecmp
#                          the same five names, with r2 and r3 side by side:
#                          r1 reaches the server over two equal-cost next hops
#                          (r2 on link 2, r3 on link 3; the server on links 4
#                          and 5) and picks one by the flow's addresses, ports
#                          and protocol (fib_multipath_hash_policy=1)
#   lab.sh down <prefix>   delete the lab's namespaces; no error when absent
#   lab.sh guard <prefix>  wait for end of input, then tear down (a watchdog
#                          for test processes that may die without cleaning up)
#
# Nothing is created in the host's own namespace: the veth pairs are made
# inside the lab's namespaces. Only the five names above are ever deleted.
set -euo pipefail

nodes=(client r1 r2 r3 server)

usage() {
  echo "usage: lab.sh up|down|guard <prefix> [ecmp]  (prefix: 1-24 of a-z 0-9, starting with a letter)" >&2
  exit 2
}

[[ $# -eq 2 || ( $# -eq 3 && "$1" == up && "$3" == ecmp ) ]] || usage
cmd="$1"
prefix="$2"
topology="${3:-chain}"
[[ "$prefix" =~ ^[a-z][a-z0-9]{0,23}$ ]] || usage

ns() { echo "$prefix-$1"; }

in_ns() {
  local n="$1"
  shift
  ip netns exec "$(ns "$n")" "$@"
}

down() {
  local n
  for n in "${nodes[@]}"; do
    if [[ -e "/run/netns/$(ns "$n")" ]]; then
      ip netns delete "$(ns "$n")" 2>/dev/null || true
    fi
  done
}

# The commands of one namespace are collected and run as one batch of ip:
# each ip or netns-exec start costs tens of milliseconds.
declare -A batch
add() {  # add <node> <ip command...>
  batch[$1]+="${*:2}"$'\n'
}

link() {  # link <k> <left node> <right node> [left interface] [right interface]
  local k="$1" left="$2" right="$3" east="${4:-east}" west="${5:-west}"
  ip -n "$(ns "$left")" link add "$east" type veth peer name "$west" netns "$(ns "$right")"
  add "$left" addr add "10.66.$k.1/24" dev "$east"
  add "$left" addr add "fd66:$k::1/64" dev "$east" nodad
  add "$left" link set "$east" up
  add "$right" addr add "10.66.$k.2/24" dev "$west"
  add "$right" addr add "fd66:$k::2/64" dev "$west" nodad
  add "$right" link set "$west" up
}

# client -- r1 =< r2, r3 >= server: two equal-cost paths through r1.
ecmp_links() {
  in_ns r1 sysctl -qw net.ipv4.fib_multipath_hash_policy=1 net.ipv6.fib_multipath_hash_policy=1
  # The server answers through r2 whichever way a probe came in.
  in_ns server sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  link 1 client r1
  link 2 r1 r2
  link 3 r1 r3 east3 west
  link 4 r2 server east west
  link 5 r3 server east west5
  add client route add default via 10.66.1.2
  add client route add default via fd66:1::2
  add r1 route add default nexthop via 10.66.2.2 nexthop via 10.66.3.2
  add r1 route add default nexthop via fd66:2::2 nexthop via fd66:3::2
  local k
  for k in 2 3; do
    add "r$k" route add default via "10.66.$((k + 2)).2"
    add "r$k" route add default via "fd66:$((k + 2))::2"
    add "r$k" route add 10.66.1.0/24 via "10.66.$k.1"
    add "r$k" route add fd66:1::/64 via "fd66:$k::1"
  done
  add server route add default via 10.66.4.1
  add server route add default via fd66:4::1
}

chain_links() {
  local k j
  link 1 client r1
  link 2 r1 r2
  link 3 r2 r3
  link 4 r3 server

  add client route add default via 10.66.1.2
  add client route add default via fd66:1::2
  for k in 1 2 3; do
    add "r$k" route add default via "10.66.$((k + 1)).2"
    add "r$k" route add default via "fd66:$((k + 1))::2"
    for ((j = 1; j < k; j++)); do
      add "r$k" route add "10.66.$j.0/24" via "10.66.$k.1"
      add "r$k" route add "fd66:$j::/64" via "fd66:$k::1"
    done
  done
  add server route add default via 10.66.4.1
  add server route add default via fd66:4::1
}

up() {
  trap 'down; echo "lab.sh: building the lab $prefix failed" >&2' ERR
  down
  local n k
  for n in "${nodes[@]}"; do batch[$n]=""; done
  printf 'netns add %s\n' "${nodes[@]/#/$prefix-}" | ip -batch -
  for n in "${nodes[@]}"; do
    local forward=()
    [[ "$n" == r* ]] && forward=(net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1)
    # Duplicate detection off before any interface exists, so no address
    # ever waits for it.
    in_ns "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
      net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 "${forward[@]}"
    add "$n" link set lo up
  done
  if [[ "$topology" == ecmp ]]; then ecmp_links; else chain_links; fi
  for n in "${nodes[@]}"; do
    printf '%s' "${batch[$n]}" | ip -n "$(ns "$n")" -batch -
  done
  trap - ERR
}

case "$cmd" in
  up) up ;;
  down) down ;;
  guard)
    cat >/dev/null || true
    down
    ;;
  *) usage ;;
esac
