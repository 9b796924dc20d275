// The compact byte form of a route inside a routes frame. Absent addresses
// (in ips, or dst) are kept as absent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/history/route.h"

namespace tarnd::core {

// Routes with this many addresses or more fail to decode.
inline constexpr size_t kMaxRouteAddrs = 256;

void encodeRoute(std::vector<uint8_t>& dst, const route& r);

// Fails with kErrCorruptRecord on a truncated payload, an address length
// other than 0, 4 or 16, or kMaxRouteAddrs addresses or more.
[[nodiscard]] Expected<route> decodeRoute(std::span<const uint8_t> payload);

}  // namespace tarnd::core
