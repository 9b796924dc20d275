// Building probe packets: ICMP/ICMPv6 echo requests, UDP datagrams, TCP
// headers and whole IPv4 packets for raw sockets with a caller-built header.
//
// Pure functions that return a fresh buffer owned by the caller; thread-safe.
// They do not fail for the inputs probers pass; the preconditions below are
// programming contracts, checked by assertions in debug builds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/ip_addr.h"

namespace tarnd::probe {

// An echo request: type 8 (IPv4) or 128 (IPv6), `id`, `seq`, then `payload`.
// With `flow` nonzero and at least 2 payload bytes, the first two payload
// bytes are rewritten so that the message sums to `flow`: every echo of the
// flow then carries the same checksum (~flow for IPv4; for ICMPv6 the same
// value between the same two addresses) whatever its id and sequence, which
// keeps per-flow load balancers on one path. The IPv4 checksum is filled in;
// the ICMPv6 one is left 0 for the kernel, which adds the pseudo-header.
std::vector<uint8_t> buildEcho(bool ipv6, uint16_t id, uint16_t seq,
                               std::span<const uint8_t> payload, uint16_t flow);

// A 20-byte-header IPv4 packet carrying `payload`. `src` may be unspecified
// (left 0 for the kernel to fill); `dst` must be IPv4 or IPv4-mapped. With
// `hostOrder` the total length and fragment field are in the machine's byte
// order and the checksum is left 0 (the BSD raw-socket convention); otherwise
// everything is big-endian with the header checksum computed.
// Requires 20 + payload.size() <= 65535.
std::vector<uint8_t> buildIPv4(const IpAddr& src, const IpAddr& dst, uint8_t proto, uint8_t ttl,
                               bool df, uint16_t id, std::span<const uint8_t> payload,
                               bool hostOrder);

// A UDP datagram from `sport` to `dport` with `payload`, checksummed over
// the pseudo-header of `src` and `dst`. With `want` nonzero and at least 2
// payload bytes, the first two payload bytes are rewritten so that the
// datagram's correct checksum is exactly `want` (a fixed flow for Paris-style
// probes). Otherwise the ordinary checksum, 0 sent as 0xFFFF.
// Requires 8 + payload.size() <= 65535.
std::vector<uint8_t> buildUDP(const IpAddr& src, const IpAddr& dst, uint16_t sport, uint16_t dport,
                              uint16_t want, std::span<const uint8_t> payload);

// A 20-byte TCP header (no options, urgent pointer 0) with its checksum over
// the pseudo-header of `src` and `dst`. `flags` is the byte of SYN, ACK, RST...
std::vector<uint8_t> buildTCP(const IpAddr& src, const IpAddr& dst, uint16_t sport, uint16_t dport,
                              uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window);

}  // namespace tarnd::probe
