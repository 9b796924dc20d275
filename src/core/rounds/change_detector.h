// changeDetector: finds the TTLs at which a target's path really changed,
// ignoring addresses that keep coming back at the same TTL (load balancing)
// and hops that stayed silent. Guarded by the engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/rounds/route_table.h"

namespace tarnd::core {

class changeDetector {
 public:
  // An address seen at a TTL within this many observations is not new there.
  static constexpr uint64_t kWindow = 20;

  struct change {
    std::vector<int> ttls;  // ascending
    routeRef prev;
  };

  // Learns `r`; the TTLs that changed against the previous route, if any.
  std::optional<change> observe(const routeRef& r);
  void clear() { *this = changeDetector(); }
  // Whether `ip` was seen at any TTL within the last kWindow observations.
  bool seenRecently(const IpAddr& ip) const;

 private:
  routeRef prev_;
  std::vector<IpAddr> last_;  // index ttl-1
  std::vector<std::unordered_map<IpAddr, uint64_t>> recent_;
  uint64_t n_ = 0;
};

}  // namespace tarnd::core
