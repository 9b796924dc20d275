#!/usr/bin/env bash
# Captures the kernel ICMP answers behind the Kernel* fixtures: builds a
# client, a router (MTU 1300 towards the target) and a target in network
# namespaces of its own (10.66.41.0/24, 10.66.42.0/24, fd66:41::/64,
# fd66:42::/64), sends six UDP probes from the client and saves what its raw
# ICMP sockets receive, one .bin per answer. Needs root; removes everything
# it made on exit. Usage: capture_kernel_answers.sh <output folder>
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 <output folder>" >&2; exit 2; }
OUT="$1"
P="pkt$$"
C=${P}c; R=${P}r; T=${P}t
cleanup() { for n in $C $R $T; do ip netns del $n 2>/dev/null || true; done; }
trap cleanup EXIT
for n in $C $R $T; do ip netns add $n; ip -n $n link set lo up; done
ip link add ${P}a netns $C type veth peer name ${P}b netns $R
ip link add ${P}d netns $R type veth peer name ${P}e netns $T
ip -n $C addr add 10.66.41.2/24 dev ${P}a; ip -n $C addr add fd66:41::2/64 dev ${P}a nodad
ip -n $R addr add 10.66.41.1/24 dev ${P}b; ip -n $R addr add fd66:41::1/64 dev ${P}b nodad
ip -n $R addr add 10.66.42.1/24 dev ${P}d; ip -n $R addr add fd66:42::1/64 dev ${P}d nodad
ip -n $T addr add 10.66.42.2/24 dev ${P}e; ip -n $T addr add fd66:42::2/64 dev ${P}e nodad
for l in "$C ${P}a" "$R ${P}b" "$R ${P}d" "$T ${P}e"; do set -- $l; ip -n $1 link set $2 up; done
ip -n $R link set ${P}d mtu 1300; ip -n $T link set ${P}e mtu 1300
ip -n $C route add default via 10.66.41.1; ip -n $C -6 route add default via fd66:41::1
ip -n $T route add default via 10.66.42.1; ip -n $T -6 route add default via fd66:42::1
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
ip netns exec $T sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
sleep 1
ip netns exec $C timeout 20 python3 - "$OUT" <<'PY'
import socket, sys, os, time, struct
out = sys.argv[1]; os.makedirs(out, exist_ok=True)
r4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP); r4.settimeout(2)
r6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6); r6.settimeout(2)
def recv(s, name, want):
    end = time.time() + 3
    while time.time() < end:
        try: b = s.recv(4096)
        except socket.timeout: break
        if want(b):
            open(f'{out}/{name}.bin', 'wb').write(b); print(name, len(b)); return
    print(name, 'MISSING')
def udp(fam, dst, ttl, size=12, df=False):
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.bind(('', 33000))
    if fam == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
        if df: s.setsockopt(socket.IPPROTO_IP, 10, 2)  # IP_MTU_DISCOVER = DO
    else:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)
        if df: s.setsockopt(socket.IPPROTO_IPV6, 23, 2)  # IPV6_MTU_DISCOVER = DO
    try: s.sendto(b'\x00\x00tarnlight!' + b'x' * (size - 12), (dst, 33434))
    except OSError as e: print('send', e)
    s.close()
udp(socket.AF_INET, '10.66.42.2', 1); recv(r4, 'te4', lambda b: b[20] == 11)
udp(socket.AF_INET, '10.66.42.2', 5); recv(r4, 'unreach4', lambda b: b[20] == 3)
udp(socket.AF_INET, '10.66.42.2', 5, 1400, df=True); recv(r4, 'fragneeded4', lambda b: b[20] == 3 and b[21] == 4)
udp(socket.AF_INET6, 'fd66:42::2', 1); recv(r6, 'te6', lambda b: b[0] == 3)
udp(socket.AF_INET6, 'fd66:42::2', 5); recv(r6, 'unreach6', lambda b: b[0] == 1)
udp(socket.AF_INET6, 'fd66:42::2', 5, 1400, df=True); recv(r6, 'ptb6', lambda b: b[0] == 2)
PY
