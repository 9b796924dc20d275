// The scope of an address as the hop records show it.
#pragma once

#include <string>

#include "base/ip_addr.h"

namespace tarnd::core {

// "" for an invalid address, else the first that applies: "loopback",
// "link-local" (unicast), "cgnat" (100.64.0.0/10), "private", "multicast",
// "public". An IPv4 address in IPv6 form is taken as IPv4.
std::string scopeOf(const IpAddr& addr);

}  // namespace tarnd::core
