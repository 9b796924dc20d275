// acc: the running statistics of one hop over a set of rounds, turned into a
// model::Hop at the end. Not thread-safe; one accumulator per hop and call.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ip_addr.h"
#include "core/stats/hop_totals.h"
#include "model/hop.h"

namespace tarnd::core {

// RTTs are kept in whole microseconds, the resolution of recorded rounds, so
// sums, differences and percentiles are exact integers until the figures are
// turned into milliseconds by hop().
struct acc {
  int64_t count = 0;  // probes
  int64_t lost = 0;
  uint64_t sum = 0;  // of answered RTTs, µs
  uint32_t min = 0;  // µs
  uint32_t max = 0;
  std::vector<uint32_t> vals;  // every answered RTT (µs): percentiles are exact
  uint64_t jsum = 0;           // sum of |rtt - prev| over consecutive answers, µs
  int64_t jn = 0;
  uint32_t prev = 0;  // previous answered RTT, forgotten after a loss
  bool hasPrev = false;
  int64_t cur = -1;  // newest RTT in µs; -1 after a loss
  // Answers per address in first-seen order. A hop rarely has more than a
  // handful of addresses, so a short list searched from the newest address
  // beats a hash map; `respIndex` takes over for the rare hop with many.
  std::vector<std::pair<IpAddr, int64_t>> resp;
  std::unordered_map<IpAddr, size_t> respIndex;
  int64_t answered = 0;  // answers that carried an address
  IpAddr lastIP;         // newest answering address
  size_t lastIdx = 0;    // position of lastIP in resp

  // Counts one probe. `address` may be null (no address known); the RTT is
  // ignored for a lost probe. An RTT in ms is rounded to whole microseconds
  // and clamped to 0 … 4294967.295 ms, the range of recorded rounds.
  void add(bool isLost, const IpAddr* address, double rtt_ms);
  void addMicros(bool isLost, const IpAddr* address, uint32_t rtt_us);

  // The statistics as a Hop for this TTL. Reorders `vals` (the percentiles
  // are selected in place), so call it once, at the end.
  model::Hop hop(int ttl);
};

// The figures of a hop that need no list of RTTs, from running totals:
// Count, Lost, PL, Avg and Cur exactly as acc::hop gives them for the same
// probes. The other figures stay zero.
model::Hop totalsHop(const hopTotals& t, int ttl);

}  // namespace tarnd::core
