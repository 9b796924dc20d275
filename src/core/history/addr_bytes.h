// Addresses inside the compact encodings: one length byte (4, 16, or 0 for
// an absent address), then the bytes in network order. Zones are not kept.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ip_addr.h"
#include "core/history/varint.h"

namespace tarnd::core {

inline constexpr size_t kMaxAddrLen = 1 + 16;

inline size_t PutAddrAt(uint8_t* p, const IpAddr& a) {
  auto b = a.bytes();
  p[0] = static_cast<uint8_t>(b.size());
  if (!b.empty()) std::memcpy(p + 1, b.data(), b.size());
  return 1 + b.size();
}

// Reads one address; a length byte other than 4 or 16 fails the cursor
// unless it is 0 and `allow_absent` (then the address is invalid).
inline IpAddr ReadAddr(ByteCursor& c, bool allow_absent) {
  uint8_t len = c.Byte();
  if (!c.ok()) return {};
  if (len == 0 && allow_absent) return {};
  if (len != 4 && len != 16) {
    c.Fail();
    return {};
  }
  auto b = c.Bytes(len);
  return c.ok() ? IpAddr::FromBytes(b) : IpAddr();
}

}  // namespace tarnd::core
