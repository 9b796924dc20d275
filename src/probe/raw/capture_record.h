// Reading what a capture socket hands over: the records of one block of a
// TPACKET_V3 receive ring, and the IP packet inside a link-layer frame.
//
// Pure functions over bytes that the kernel (or a fuzzer) wrote; every
// field is read only after its bytes were checked to be in the buffer.
// Spans point into the caller's buffer and live as long as it does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/wall_time.h"

namespace tarnd::probe {

// One captured frame.
struct captureRecord {
  WallTime Stamp;     // the kernel's capture time
  uint16_t LinkType = 0;  // ARPHRD_* of the interface
  uint8_t PktType = 0;    // PACKET_HOST, PACKET_OUTGOING, ...
  std::span<const uint8_t> Frame;  // from the link header, the captured bytes only
};

// Calls `fn` for each record of one ring block (a tpacket_block_desc and
// its records), in order. The walk stops at the block's packet count, or
// at the first record whose header or captured bytes do not fit in the
// block. Returns the number of records handed to `fn`.
size_t walkCaptureBlock(std::span<const uint8_t> block,
                        const std::function<void(const captureRecord&)>& fn);

// Bytes in front of the IP header on an interface of `linkType`: 14 for
// Ethernet and loopback, 0 for raw IP links (tun, rawip); otherwise the
// error "unsupported link type <n>".
[[nodiscard]] Expected<uint32_t> linkHeaderLen(uint16_t linkType);

// The IP packet inside `frame`: after the Ethernet header (skipping 802.1Q
// and 802.1ad tags) when its type is IPv4 or IPv6, or the whole frame on
// raw IP links. nullopt for other types, short frames, and bytes that do
// not begin with IP version 4 or 6.
std::optional<std::span<const uint8_t>> linkPayload(uint16_t linkType,
                                                    std::span<const uint8_t> frame);

}  // namespace tarnd::probe
