// The TCP fields of a captured IP packet: what the capture socket's reader
// needs to match a SYN-ACK or RST to a raw TCP probe.
//
// Pure; thread-safe; reads only checked bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/ip_addr.h"

namespace tarnd::probe {

struct tcpSegment {
  IpAddr Src, Dst;
  uint16_t SrcPort = 0, DstPort = 0;
  uint32_t Seq = 0, Ack = 0;
  uint8_t Flags = 0;
  int TTL = 0;  // TTL or hop limit
};

// nullopt unless `packet` is an IPv4 or IPv6 packet (extension headers
// walked, first fragment) carrying TCP with at least 14 header bytes.
std::optional<tcpSegment> tcpFromIP(std::span<const uint8_t> packet);

}  // namespace tarnd::probe
