// route: an interned path of one target as stored in its routes file
// (encoded by route_codec.h). Interning and signatures belong to the round
// recorder; this is the plain value.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ip_addr.h"

namespace tarnd::core {

struct route {
  int32_t id = 0;      // from 1
  int64_t first = 0;   // Unix milliseconds of the first round that used it
  int dstTTL = 0;      // ttl at which the destination answered; 0 when it did not
  IpAddr dst;          // the destination address; invalid when absent
  std::vector<IpAddr> ips;  // index i holds ttl i+1; invalid entries are absent hops

  friend bool operator==(const route&, const route&) = default;
};

}  // namespace tarnd::core
