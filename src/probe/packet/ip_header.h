// Reading IPv4 and IPv6 headers: the header of a received or quoted packet,
// the walk over IPv6 extension headers, and captured IP packets (the TCP
// answers to raw SYN probes).
//
// Pure functions; thread-safe. Every field is read only after its bytes have
// been checked to be in the buffer. Spans in the results point into the
// caller's buffer and stay valid only as long as that buffer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::probe {

// The fields of an IPv4 header that probing needs. The total-length field
// and the header checksum are deliberately not read: quotes are often cut
// short and some systems rewrite the length of a quoted header.
struct ipv4Header {
  size_t HeaderLen = 0;   // bytes, options included
  int Proto = 0;
  int TTL = 0;
  uint16_t ID = 0;
  uint16_t FragOffset = 0;  // 13 bits, in 8-byte units
  IpAddr Src;
  IpAddr Dst;
};

// Reads the IPv4 header at the start of `b`. Errors: kErrPacketTooShort
// (fewer than 20 bytes, or a header length below 20 or past the buffer),
// kErrWrongIPVersion (version nibble not 4).
[[nodiscard]] Expected<ipv4Header> parseIPv4Header(std::span<const uint8_t> b);

// Where the transport header of an IPv6 packet starts.
struct IPv6Transport {
  int Proto = -1;            // -1 when the extension headers could not be walked
  size_t Offset = 0;         // of the transport header; the packet size when Proto is -1
  bool FirstFragment = true; // false when a fragment header carries a nonzero offset
};

// Walks the hop-by-hop, routing, destination-options and fragment headers of
// the IPv6 packet `p` (which should hold at least the 40-byte fixed header;
// a shorter buffer gives Proto -1).
IPv6Transport ipv6Transport(std::span<const uint8_t> p);

// One captured IP packet, as parseIPPacket reads it.
struct IPPacket {
  bool IPv6 = false;
  IpAddr Src;
  IpAddr Dst;
  int Proto = 0;
  int TTL = 0;  // TTL or hop limit
  // The bytes after the IP header(s) to the end of the buffer (the IPv4
  // total-length field is not applied). Points into the caller's buffer.
  std::span<const uint8_t> Payload;
};

// Reads a captured IPv4 or IPv6 packet whose transport header is present in
// this packet: nullopt for anything else (another version, a bad or short
// header, a non-first fragment, IPv6 extension headers that cannot be walked).
std::optional<IPPacket> parseIPPacket(std::span<const uint8_t> b);

}  // namespace tarnd::probe
