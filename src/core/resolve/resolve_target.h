// Resolving a target's host name to the addresses of its family.
#pragma once

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/resolve/resolver.h"
#include "core/targets/address.h"

namespace tarnd::core {

inline constexpr std::chrono::seconds kResolveLimit{10};

// The addresses of `addr` in the resolver's order: for an IP literal the IP
// itself; for a name the resolver's answer for "ip4", "ip6" or "ip" (by
// family), IPv4 in IPv6 form counted as IPv4, other families dropped.
// Errors: "<name>: no such host", "<name> has no an address" (no family) or
// "<name> has no an IPv4 address", or the resolver's own error.
[[nodiscard]] Expected<std::vector<IpAddr>> resolveTarget(const Context& ctx, Resolver& resolver,
                                                          const ParsedAddress& addr,
                                                          std::chrono::nanoseconds limit = kResolveLimit);

}  // namespace tarnd::core
