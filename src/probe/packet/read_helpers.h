// Lower-level readers shared by the parsers in this folder. They fill
// caller-owned objects in place instead of returning Expected values, which
// keeps the per-message path free of temporaries; the public parsers wrap
// them. Not meant for use outside the packet layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::probe::detail {

// The IPv4 header fields without the addresses (see ipv4Header).
struct IPv4Fields {
  size_t HeaderLen = 0;
  int Proto = 0;
  int TTL = 0;
  uint16_t ID = 0;
  uint16_t FragOffset = 0;
};

// Checks and reads the IPv4 header at the start of `b`; nullptr on success,
// else the sentinel error (see parseIPv4Header).
const Error* ReadIPv4(std::span<const uint8_t> b, IPv4Fields& h);

// The address of 4 or 16 bytes at `at`; the bytes must be in `b`.
inline IpAddr IPv4At(std::span<const uint8_t> b, size_t at) {
  return IpAddr::V4({b[at], b[at + 1], b[at + 2], b[at + 3]});
}
IpAddr IPv6At(std::span<const uint8_t> b, size_t at);

// Replaces `slot` with the address read at `at`, built directly in the slot.
// Assigning a returned address would copy it through a temporary whose
// bytes were just written piecewise, a store-forwarding stall per address
// that costs more than half of parsing a whole message. The factories do
// not throw (no zone, so no allocation), so the slot is never left empty.
inline void SetIPv4(IpAddr& slot, std::span<const uint8_t> b, size_t at) {
  std::destroy_at(&slot);
  ::new (static_cast<void*>(&slot)) IpAddr(IPv4At(b, at));
}
inline void SetIPv6(IpAddr& slot, std::span<const uint8_t> b, size_t at) {
  std::destroy_at(&slot);
  ::new (static_cast<void*>(&slot)) IpAddr(IPv6At(b, at));
}

}  // namespace tarnd::probe::detail
