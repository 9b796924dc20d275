// The nibble form of an IPv6 address used by reverse-style DNS names.
#pragma once

#include <string>

#include "base/ip_addr.h"

namespace tarnd::core {

// The 32 hexadecimal digits of an IPv6 address, last first, each followed
// by "." ("1.0.0.0. ... .8.b.d.0.1.0.0.2."), ready for a zone to be
// appended. Pure.
std::string reversedNibbles(const IpAddr& ip6);

}  // namespace tarnd::core
