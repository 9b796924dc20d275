// changeDetector: finds the TTLs at which a target's path really changed,
// ignoring addresses that keep coming back at the same TTL (load balancing)
// and hops that stayed silent. Guarded by the engine lock.
#pragma once

#include <cstdint>
#include <optional>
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
  // One address seen at one TTL. A target's path has a handful of addresses
  // per TTL at most, so one flat list ordered by TTL costs far less than a
  // map per TTL.
  struct seenAt {
    IpAddr ip;
    uint64_t n = 0;      // the observation that last saw it there
    uint32_t ttl = 0;    // index ttl-1
    bool last = false;   // the newest address seen at this TTL
  };

  // The entry of `ip` at `ttl` (index), or nullptr.
  seenAt* find(uint32_t ttl, const IpAddr& ip);
  // The newest address seen at `ttl` (index); an invalid one when none.
  const IpAddr* lastAt(uint32_t ttl) const;
  void note(uint32_t ttl, const IpAddr& ip);

  routeRef prev_;
  std::vector<seenAt> seen_;  // ascending ttl; entries older than kWindow dropped
                              // every kWindow observations, except the last ones
  uint64_t n_ = 0;
};

}  // namespace tarnd::core
