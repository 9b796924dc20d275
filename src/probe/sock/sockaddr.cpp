/*
 * Converts between IpAddr with a port and the kernel's socket address structures. SockaddrOf fills
 * a structure by family and resolves an IPv6 zone through ZoneIndex, whose failure it passes on.
 * AddrOf goes the other way, handing pointer and length to AddrOfBytes, which picks the fields out
 * by offset.
 */
#include "probe/sock/sockaddr.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/quote.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {

// Offsets inside sockaddr_in / sockaddr_in6 (the family field is native
// order, the port is network order).
constexpr size_t kFamilyOffset = offsetof(sockaddr_in, sin_family);
constexpr size_t kPortOffset = offsetof(sockaddr_in, sin_port);
constexpr size_t kV4AddrOffset = offsetof(sockaddr_in, sin_addr);
constexpr size_t kV6AddrOffset = offsetof(sockaddr_in6, sin6_addr);
constexpr size_t kV4MinLen = kV4AddrOffset + 4;
constexpr size_t kV6MinLen = kV6AddrOffset + 16;
// AddrOfBytes reads the port before it looks at the family, so both structures must keep it at one
// offset.
static_assert(offsetof(sockaddr_in6, sin6_port) == kPortOffset);

}  // namespace

Expected<unsigned> IfIndex(const std::string& name) {
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) {
    return Fail(Error::Wrap("probe: interface " + Quote(name), LastSysErr()));
  }
  return idx;
}

Expected<uint32_t> ZoneIndex(const std::string& zone) {
  // Nine digits at most: 999999999 fits uint32_t and std::stoul cannot throw. A longer digit
  // string is looked up as an interface name.
  bool digits = !zone.empty() && zone.size() <= 9;
  for (char c : zone) digits = digits && c >= '0' && c <= '9';
  if (digits) return static_cast<uint32_t>(std::stoul(zone));
  unsigned idx = zone.empty() ? 0 : if_nametoindex(zone.c_str());
  if (idx == 0) {
    // An empty zone makes no system call, so errno would be stale here.
    Error cause = zone.empty() ? SysErr(ENODEV) : LastSysErr();
    return Fail(Error::Wrap("probe: zone " + Quote(zone), cause));
  }
  return idx;
}

Expected<SockAddr> SockaddrOf(const IpAddr& addr, uint16_t port) {
  SockAddr out;
  if (addr.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr.bytes().data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (addr.is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr.bytes().data(), 16);
    // Without a zone, sin6_scope_id keeps the 0 from the zeroed storage.
    if (!addr.zone().empty()) {
      auto idx = ZoneIndex(addr.zone());
      if (!idx) return Fail(idx.error());
      sin6->sin6_scope_id = *idx;
    }
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return Fail("probe: invalid address");
}

std::pair<IpAddr, uint16_t> AddrOfBytes(std::span<const uint8_t> b) {
  // Family and port take 4 bytes; an IPv4 address then needs 8 in all, an IPv6 one 24.
  if (b.size() < kPortOffset + 2) return {};
  sa_family_t family;
  // Copied, because the span may start at an unaligned address.
  std::memcpy(&family, b.data() + kFamilyOffset, sizeof family);
  // Bytes 0x82 0x9A give 0x829A, port 33434.
  uint16_t port = static_cast<uint16_t>(b[kPortOffset] << 8 | b[kPortOffset + 1]);
  if (family == AF_INET && b.size() >= kV4MinLen) {
    return {IpAddr::FromBytes(b.subspan(kV4AddrOffset, 4)), port};
  }
  if (family == AF_INET6 && b.size() >= kV6MinLen) {
    return {IpAddr::FromBytes(b.subspan(kV6AddrOffset, 16)).Unmap(), port};
  }
  return {};
}

std::pair<IpAddr, uint16_t> AddrOf(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  return AddrOfBytes({reinterpret_cast<const uint8_t*>(sa), static_cast<size_t>(len)});
}

}  // namespace tarnd::probe
