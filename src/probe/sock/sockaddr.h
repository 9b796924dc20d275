// Socket addresses: converting between IpAddr (plus port) and the kernel's
// sockaddr_in / sockaddr_in6, and naming interfaces by index.
//
// AddrOfBytes works on raw bytes with bounds checks, so the control-data
// parser can read addresses the kernel embeds in its messages without
// trusting their layout.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::probe {

// A socket address ready for bind/connect/sendto; `len` 0 means empty.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* ptr() { return reinterpret_cast<sockaddr*>(&ss); }
};

// The index of the interface called `name`; error
// "probe: interface \"<name>\": <cause>".
Expected<unsigned> IfIndex(const std::string& name);

// An IPv6 zone as a scope index: digits are taken as the index, anything else
// is an interface name; error "probe: zone \"<zone>\": <cause>".
Expected<uint32_t> ZoneIndex(const std::string& zone);

// The IPv4 or IPv6 socket address of `addr` and `port` (host order). An
// invalid address is an error.
Expected<SockAddr> SockaddrOf(const IpAddr& addr, uint16_t port);

// The address and port (host order) of a socket address held in `bytes`
// (the kernel's native layout). IPv4-mapped IPv6 becomes IPv4, the IPv6 scope
// is dropped; other families and short buffers give an invalid address, 0.
std::pair<IpAddr, uint16_t> AddrOfBytes(std::span<const uint8_t> bytes);

// AddrOfBytes over a socket address the kernel filled in.
std::pair<IpAddr, uint16_t> AddrOf(const sockaddr* sa, socklen_t len);
inline std::pair<IpAddr, uint16_t> AddrOf(const SockAddr& a) { return AddrOf(a.ptr(), a.len); }

// The address part of AddrOf.
inline IpAddr RecvAddr(const SockAddr& a) { return AddrOf(a).first; }

}  // namespace tarnd::probe
