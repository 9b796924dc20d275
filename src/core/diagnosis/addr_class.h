// The address classes that tell the parts of a path apart: the home network
// (private), the ISP's carrier-grade NAT, and the public Internet. An
// IPv4-mapped IPv6 address is classed as the IPv4 address it carries.
// Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "base/ip_addr.h"

namespace tarnd::core {

// 10/8, 172.16/12, 192.168/16, fc00::/7, loopback, link-local unicast, and
// the unspecified addresses.
bool isPrivate(const IpAddr& ip);
// 100.64.0.0/10.
bool isCGNAT(const IpAddr& ip);
// A valid address that is none of the above, not multicast and not in the
// benchmarking range 198.18.0.0/15.
bool isPublic(const IpAddr& ip);

// A subnet of the machine's own interfaces.
struct subnet {
  IpAddr net;
  int bits = 0;
};

// A subnet as the interface list writes it ("192.0.2.7/24", "fd00::5/64");
// nullopt when it is none. IPv4-mapped addresses become IPv4.
std::optional<subnet> parseSubnet(std::string_view text);
// The address lies in the subnet (same family, same leading bits).
bool inSubnet(const IpAddr& ip, const subnet& net);

// A gateway as the network detection reports it: spaces and surrounding
// square brackets trimmed; nullopt when it is no address.
std::optional<IpAddr> parseGateway(std::string_view text);

}  // namespace tarnd::core
