// IpAddr: an IPv4 or IPv6 address value, optionally with an IPv6 zone.
//
// A small regular type (comparable, hashable, copyable) used everywhere an
// address is kept: probe destinations, hop addresses, targets. The invalid
// (default) address is the "empty" address of records. IPv4 is stored as 4
// bytes; an IPv4-mapped IPv6 address stays IPv6 until Unmap() is called.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnd {

class IpAddr {
 public:
  IpAddr() = default;  // invalid / empty

  static IpAddr V4(std::array<uint8_t, 4> b);
  static IpAddr V6(std::array<uint8_t, 16> b, std::string zone = "");
  // From raw bytes: 4 bytes make IPv4, 16 make IPv6; other lengths give invalid.
  static IpAddr FromBytes(std::span<const uint8_t> b);

  // Parses the textual forms "192.0.2.1", "2001:db8::1", "fe80::1%eth0".
  // A zone is an interface name or index: up to 15 letters, digits and
  // "-_.:". No brackets, no ports; nullopt for anything else. What parses
  // prints (ToString) as a text that parses back to the same address.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool valid() const { return len_ != 0; }
  bool is4() const { return len_ == 4; }
  bool is6() const { return len_ == 16; }
  bool is4in6() const;  // ::ffff:a.b.c.d
  const std::string& zone() const { return zone_; }

  // The IPv4 form of an IPv4-mapped address; itself otherwise.
  IpAddr Unmap() const;
  IpAddr WithoutZone() const;

  // 4 or 16 bytes in network order (empty span when invalid).
  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }
  // IPv4 as a host-order integer; 0 when not IPv4.
  uint32_t v4_uint() const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;

  // Canonical text: dotted quad, or RFC 5952 for IPv6 (with "%zone"); "" when
  // invalid. IPv4-mapped addresses print as "::ffff:1.2.3.4".
  std::string ToString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
  std::string zone_;
};

}  // namespace tarnd

template <>
struct std::hash<tarnd::IpAddr> {
  size_t operator()(const tarnd::IpAddr& a) const noexcept;
};
