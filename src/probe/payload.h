// The payload of ICMP and UDP probes: a fill pattern cut to the length that
// makes the whole IP packet `Size` bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnd::probe {

inline constexpr int kIPv4HeaderLen = 20;
inline constexpr int kIPv6HeaderLen = 40;
inline constexpr int kProbeHeaderLen = 8;  // ICMP echo or UDP header
inline constexpr int kFlowRoom = 2;        // checksum compensation bytes of a Paris probe

// Size minus the IP header minus 8, never below 0, and at least 2 when
// flow_id is set.
int PayloadLength(int size, bool ipv6, uint16_t flow_id);

// `pattern` repeated from its start and cut at `length` bytes. An empty
// pattern means the default "VOVove ".
std::vector<uint8_t> FillPayload(std::span<const uint8_t> pattern, int length);

}  // namespace tarnd::probe
