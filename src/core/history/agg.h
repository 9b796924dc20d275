// aggRecord and aggHopRec: one rollup bucket of one target as stored in the
// rollup files (encoded by agg_codec.h). All times are microseconds unless
// named otherwise.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnd::core {

// One series of a rollup bucket.
struct aggHopRec {
  int ttl = 0;         // 1..255; 0 is the destination series
  int64_t count = 0;   // rounds that probed this series
  int64_t lost = 0;    // of which lost
  uint32_t min = 0;    // smallest answered rtt
  uint32_t max = 0;    // largest answered rtt
  uint64_t sum = 0;    // sum of answered rtts
  uint32_t p50 = 0;    // median of answered rtts
  uint32_t p95 = 0;    // 95th percentile of answered rtts
  uint64_t jsum = 0;   // sum of absolute rtt differences of consecutive answers
  int64_t jn = 0;      // number of such differences
  uint32_t rfc = 0;    // RFC 3550 jitter estimate at the latest difference, rounded

  friend bool operator==(const aggHopRec&, const aggHopRec&) = default;
};

struct aggRecord {
  int level = 0;       // 0, 1 or 2
  int64_t start = 0;   // Unix seconds, a multiple of the level's resolution
  int32_t route = 0;   // route id of the latest round folded in
  std::vector<aggHopRec> hops;  // ascending ttl

  friend bool operator==(const aggRecord&, const aggRecord&) = default;
};

}  // namespace tarnd::core
