/*
 * Turns the address and mask texts of an alert into a prefix and compares addresses under it.
 * Parsing ends in Make, which checks the length against the address family and clears the host
 * bits, so a parsed prefix can be compared without further range checks. Matching goes through
 * EqualBits, which needs two addresses of one family. maskBits has no address to check against, so
 * sameMasked limits its result to the width later.
 */
#include "core/alerts/ip_mask.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace tarnd::core {
namespace {

// Three characters are enough for 128 and cannot overflow an int. The value itself is unchecked:
// "999" and "-1" both parse, and Make or sameMasked deals with them.
std::optional<int> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The length of a dotted IPv4 netmask whose one-bits are contiguous from the
// left.
std::optional<int> NetmaskBits(std::string_view s) {
  std::optional<IpAddr> m = IpAddr::Parse(s);
  if (!m || !m->is4()) return std::nullopt;
  uint32_t v = m->v4_uint();
  int n = 0;
  while (n < 32 && (v & (0x80000000u >> n))) ++n;
  if (n < 32 && (v << n) != 0) return std::nullopt;
  return n;
}

int Width(const IpAddr& a) { return a.is4() ? 32 : 128; }

std::optional<ipPrefix> Make(IpAddr a, int bits) {
  a = a.WithoutZone();
  if (!a.valid() || bits < 0 || bits > Width(a)) return std::nullopt;
  auto b = a.bytes();
  std::array<uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  for (int i = 0; i < static_cast<int>(b.size()); ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    out[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return ipPrefix{IpAddr::FromBytes(std::span<const uint8_t>(out.data(), b.size())), bits};
}

// "address/length" with a decimal length.
std::optional<ipPrefix> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  std::optional<IpAddr> a = IpAddr::Parse(s.substr(0, slash));
  std::optional<int> bits = Decimal(s.substr(slash + 1));
  if (!a || !bits || a->zone() != "") return std::nullopt;
  return Make(*a, *bits);
}

bool EqualBits(std::span<const uint8_t> a, std::span<const uint8_t> b, int bits) {
  // Zero bits match everything. Reads bits / 8 bytes, rounded up, so bits must not exceed the
  // width of either address.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t m = static_cast<uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

}  // namespace

bool ipPrefix::contains(const IpAddr& ip) const {
  if (!addr.valid() || ip.is4() != addr.is4() || !ip.valid()) return false;
  return EqualBits(ip.bytes(), addr.bytes(), bits);
}

std::string ipPrefix::text() const { return addr.ToString() + "/" + std::to_string(bits); }

std::optional<ipPrefix> parseIPMask(std::string_view ip, std::string_view mask) {
  ip = Trim(ip);
  mask = Trim(mask);
  if (ip.empty() && mask.find('/') != std::string_view::npos) return ParseCIDR(mask);
  if (ip.find('/') != std::string_view::npos) return ParseCIDR(ip);
  // A lone mask text is handled as the address, which may itself hold "address mask" separated by
  // blanks.
  if (ip.empty()) std::swap(ip, mask);
  if (mask.empty()) {
    size_t sp = ip.find_first_of(" \t");
    if (sp != std::string_view::npos) {
      std::string_view second = Trim(ip.substr(sp));
      if (second.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
      mask = second;
      ip = ip.substr(0, sp);
    }
  }
  std::optional<IpAddr> a = IpAddr::Parse(ip);
  if (!a) return std::nullopt;
  if (mask.empty()) return Make(*a, Width(*a));
  if (mask.front() == '/') mask.remove_prefix(1);
  std::optional<int> bits = Decimal(mask);
  if (!bits && a->is4()) bits = NetmaskBits(mask);
  if (!bits) return std::nullopt;
  return Make(*a, *bits);
}

int maskBits(std::string_view mask) {
  mask = Trim(mask);
  if (mask.empty()) return -1;
  if (mask.front() == '/') mask.remove_prefix(1);
  if (std::optional<int> d = Decimal(mask)) return *d;
  return NetmaskBits(mask).value_or(-1);
}

bool sameMasked(const IpAddr& a, const IpAddr& b, int bits) {
  if (bits < 0 || a.is4() != b.is4() || !a.valid() || !b.valid()) return a == b;
  // The limit matters for a mask such as "64" applied to IPv4 hops: it becomes 32, a whole-address
  // comparison.
  return EqualBits(a.bytes(), b.bytes(), std::min(bits, Width(a)));
}

}  // namespace tarnd::core
