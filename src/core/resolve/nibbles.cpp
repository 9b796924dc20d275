/*
 * Walks the bytes from last to first, low nibble before high, so a byte 0xb8 comes out as "8.b.".
 */
#include "core/resolve/nibbles.h"

namespace tarnd::core {

std::string reversedNibbles(const IpAddr& ip6) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto b = ip6.bytes();
  std::string out;
  out.reserve(b.size() * 4);
  for (size_t i = b.size(); i-- > 0;) {
    out += kHex[b[i] & 0xf];
    out += '.';
    out += kHex[b[i] >> 4];
    out += '.';
  }
  return out;
}

}  // namespace tarnd::core
