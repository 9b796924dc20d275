// acc: the running statistics of one hop over a set of rounds, turned into a
// model::Hop at the end. Not thread-safe; one accumulator per hop and call.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ip_addr.h"
#include "model/hop.h"

namespace tarnd::core {

struct acc {
  int64_t count = 0;  // probes
  int64_t lost = 0;
  double sum = 0;  // of answered RTTs, ms
  double min = 0;
  double max = 0;
  std::vector<double> vals;  // every answered RTT: percentiles are exact
  double jsum = 0;  // sum of |rtt - prev| over consecutive answers
  int64_t jn = 0;
  double prev = 0;  // previous answered RTT, forgotten after a loss
  bool hasPrev = false;
  double cur = -1;  // newest RTT; -1 after a loss
  // Answers per address in first-seen order. A hop rarely has more than a
  // handful of addresses, so a short list searched from the newest address
  // beats a hash map; `respIndex` takes over for the rare hop with many.
  std::vector<std::pair<IpAddr, int64_t>> resp;
  std::unordered_map<IpAddr, size_t> respIndex;
  int64_t answered = 0;  // answers that carried an address
  IpAddr lastIP;         // newest answering address
  size_t lastIdx = 0;    // position of lastIP in resp

  // Counts one probe. `address` may be null (no address known); `rtt_ms` is
  // ignored for a lost probe.
  void add(bool isLost, const IpAddr* address, double rtt_ms);

  // The statistics as a Hop for this TTL. Reorders `vals` (the percentiles
  // are selected in place), so call it once, at the end.
  model::Hop hop(int ttl);
};

}  // namespace tarnd::core
