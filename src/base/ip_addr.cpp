#include "base/ip_addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace tarnd {
namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A zone names an interface or gives its index, so it looks like one:
// letters, digits and "-_.:", beginning and ending with a letter or digit,
// no longer than an interface name may be. Anything else would print as a
// text that does not read back (a trailing dot is dropped from a typed
// address like the root of a host name).
bool PlausibleZone(std::string_view zone) {
  if (zone.empty() || zone.size() >= IF_NAMESIZE) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(zone.front()) || !alnum(zone.back())) return false;
  for (char c : zone) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

IpAddr IpAddr::V4(std::array<uint8_t, 4> b) {
  IpAddr a;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  a.len_ = 4;
  return a;
}

IpAddr IpAddr::V6(std::array<uint8_t, 16> b, std::string zone) {
  IpAddr a;
  a.bytes_ = b;
  a.len_ = 16;
  a.zone_ = std::move(zone);
  return a;
}

IpAddr IpAddr::FromBytes(std::span<const uint8_t> b) {
  IpAddr a;
  if (b.size() != 4 && b.size() != 16) return a;
  std::memcpy(a.bytes_.data(), b.data(), b.size());
  a.len_ = static_cast<uint8_t>(b.size());
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // A NUL would end the text early for inet_pton and hide what follows.
  if (text.empty() || text.size() > 100 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (!PlausibleZone(zone)) return std::nullopt;
  }
  IpAddr a;
  if (zone.empty() && inet_pton(AF_INET, s.c_str(), a.bytes_.data()) == 1) {
    a.len_ = 4;
    return a;
  }
  if (s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) == 1) {
    a.len_ = 16;
    a.zone_ = std::move(zone);
    return a;
  }
  return std::nullopt;
}

bool IpAddr::is4in6() const {
  return len_ == 16 && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0;
}

IpAddr IpAddr::Unmap() const {
  if (!is4in6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddr IpAddr::WithoutZone() const {
  IpAddr a = *this;
  a.zone_.clear();
  return a;
}

uint32_t IpAddr::v4_uint() const {
  if (len_ != 4) return 0;
  return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) |
         bytes_[3];
}

bool IpAddr::IsLoopback() const {
  if (is4()) return bytes_[0] == 127;
  if (!is6()) return false;
  // In a mapped address the IPv4 part starts at byte 12.
  if (is4in6()) return bytes_[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

bool IpAddr::IsUnspecified() const {
  // Without this check an invalid address, whose length is 0, would skip the loop and count as
  // unspecified.
  if (!valid()) return false;
  for (int i = 0; i < len_; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // The mask keeps the top two bits, so the second byte may be 0x80 to 0xbf: fe80:: and febf::
  // match, fec0:: does not.
  return is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::IsMulticast() const {
  if (is4()) return (bytes_[0] & 0xf0) == 0xe0;
  return is6() && bytes_[0] == 0xff;
}

std::string IpAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (is4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (!is6()) return "";
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  // The length decides first: invalid sorts before IPv4, and IPv4 before IPv6, whatever the bytes.
  if (auto c = a.len_ <=> b.len_; c != 0) return c;
  if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), a.len_); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.zone_ <=> b.zone_;
}

}  // namespace tarnd

size_t std::hash<tarnd::IpAddr>::operator()(const tarnd::IpAddr& a) const noexcept {
  // FNV-1a over the bytes and the zone.
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : a.bytes()) h = (h ^ b) * 1099511628211ull;
  // The cast prevents sign extension: where char is signed, a byte such as 0xc3 would otherwise
  // change the high bits of h as well.
  for (char c : a.zone()) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return static_cast<size_t>(h ^ a.bytes().size());
}
