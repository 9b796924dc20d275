#include "core/diagnosis/addr_class.h"

namespace tarnd::core {
namespace {

IpAddr Plain(const IpAddr& ip) { return ip.is4in6() ? ip.Unmap() : ip; }

bool InV4(const IpAddr& ip, uint32_t net, int bits) {
  if (!ip.is4()) return false;
  // Shifting a 32-bit value by 32 is undefined, so length 0 gets its own case; 12 gives
  // 0xfff00000.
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
  return (ip.bytes()[0] & 0xfe) == 0xfc;
}

bool isCGNAT(const IpAddr& addr) { return InV4(Plain(addr), V4(100, 64, 0, 0), 10); }

bool isPublic(const IpAddr& addr) {
  IpAddr ip = Plain(addr);
  return ip.valid() && !isPrivate(ip) && !isCGNAT(ip) && !ip.IsMulticast() &&
         !InV4(ip, V4(198, 18, 0, 0), 15);
}

std::optional<subnet> parseSubnet(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddr> ip = IpAddr::Parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // At most three digits keep `bits` at 999 or below, so the sum cannot overflow.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (ip->is4in6()) {
    *ip = ip->Unmap();
    bits -= 96;
  }
  if (bits < 0 || bits > static_cast<int>(ip->bytes().size()) * 8) return std::nullopt;
  return subnet{.net = *ip, .bits = bits};
}

bool inSubnet(const IpAddr& addr, const subnet& net) {
  IpAddr ip = Plain(addr);
  std::span<const uint8_t> a = ip.bytes(), b = net.net.bytes();
  if (!ip.valid() || a.size() != b.size()) return false;
  int bits = net.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    // A length of 20 compares with masks 0xff, 0xff and 0xf0, then stops; length 0 compares
    // nothing and matches the whole family.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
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
