/*
 * Sorts IP addresses into private, carrier-grade NAT and public by comparing prefixes, and parses
 * gateway text. The classifiers unwrap IPv4-mapped addresses first so that the IPv4 ranges apply
 * to them, and isPublic() works by excluding what the other two accept.
 */
#include "core/diagnosis/addr_class.h"

namespace tarnd::core {
namespace {

IpAddr Plain(const IpAddr& ip) { return ip.is4in6() ? ip.Unmap() : ip; }

bool InV4(const IpAddr& ip, uint32_t net, int bits) {
  if (!ip.is4()) return false;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately. A /12 gives
  // 0xFFF00000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ip.v4_uint() & mask) == (net & mask);
}

constexpr uint32_t V4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

}  // namespace

bool isPrivate(const IpAddr& addr) {
  IpAddr ip = Plain(addr);
  if (!ip.valid()) return false;
  if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsUnspecified()) return true;
  if (ip.is4()) {
    return InV4(ip, V4(10, 0, 0, 0), 8) || InV4(ip, V4(172, 16, 0, 0), 12) ||
           InV4(ip, V4(192, 168, 0, 0), 16);
  }
  // Clearing the lowest bit lets both fc and fd match, which is the /7.
  return (ip.bytes()[0] & 0xfe) == 0xfc;
}

bool isCGNAT(const IpAddr& addr) { return InV4(Plain(addr), V4(100, 64, 0, 0), 10); }

bool isPublic(const IpAddr& addr) {
  IpAddr ip = Plain(addr);
  // An invalid address is neither private nor public, so !isPrivate() does not imply isPublic().
  return ip.valid() && !isPrivate(ip) && !isCGNAT(ip) && !ip.IsMulticast() &&
         !InV4(ip, V4(198, 18, 0, 0), 15);
}

std::optional<IpAddr> parseGateway(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = trim(text.substr(1, text.size() - 2));
  }
  if (text.empty()) return std::nullopt;
  return IpAddr::Parse(text);
}

}  // namespace tarnd::core
