// Big-endian (network order) loads and stores for packet fields.
//
// Callers check the bounds before calling: these helpers only spell out the
// byte order so that no field is ever read through a cast or in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnd::probe {

inline uint16_t LoadBE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((uint16_t{b[at]} << 8) | b[at + 1]);
}

inline uint32_t LoadBE32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

inline void StoreBE16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline void StoreBE32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

}  // namespace tarnd::probe
