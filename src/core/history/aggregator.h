// The rollup aggregator: folds a target's rounds into per-series buckets of
// one minute, fifteen minutes and one hour, and hands each bucket on as an
// aggRecord when it ends.
//
// The one-minute level keeps every RTT for exact (nearest-rank)
// percentiles; the coarser ones keep a histogram of 2 % wide bins, so their
// memory is bounded whatever the bucket length. Not thread-safe: the owner
// (the engine, under its lock) serialises calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/history/agg.h"
#include "core/history/sample.h"
#include "core/history/tstore.h"

namespace tarnd::core {

// A histogram of RTTs in microseconds over logarithmic bins: v < 2 goes to
// bin 0, else to floor(ln v / ln 1.02) capped at 65535; bin b stands for
// 1.02^(b + 0.5).
class hist {
 public:
  void add(uint32_t v);
  // The value of the bin where the running count reaches ceil(p/100 × n)
  // (at least 1); the highest bin's value if it never does; 0 when empty.
  double percentile(int64_t n, double p) const;
  static uint16_t binOf(uint32_t v);
  static double valueOf(uint16_t bin);

 private:
  // (bin, count) sorted by bin: a few dozen bins per series in practice,
  // at 8 bytes each instead of a tree node per bin.
  std::vector<std::pair<uint16_t, uint32_t>> bins_;
};

// One series (hop TTL, or 0 for the destination) of one open bucket.
struct aggHop {
  uint32_t count = 0;
  uint32_t lost = 0;
  uint32_t min = 0, max = 0;  // µs, over answered rounds
  uint64_t sum = 0;
  uint64_t jsum = 0;  // sum of |difference| of consecutive answered RTTs
  uint32_t jn = 0;
  double rfc = 0;  // RFC 3550 jitter at the latest difference
  std::vector<uint32_t> vals;  // every answered RTT (exact level only)
  hist h;                      // answered RTTs (histogram levels)

  void add(uint32_t rtt, bool lost, int64_t d, bool hasD, bool exact, double rfcNow);
};

struct aggBucket {
  int64_t start = 0;  // Unix seconds, a multiple of the level's resolution
  int32_t route = 0;  // route of the latest round added
  std::map<int, aggHop> hops;

  // The record of this bucket as it stands; the bucket is unchanged.
  aggRecord finish(int level) const;
};

class aggregator {
 public:
  using Emit = std::function<void(const aggRecord&)>;

  // Folds one round into every level; emit gets each bucket it closes.
  void add(const csample& cs, const Emit& emit);
  // Finishes and emits every open bucket that has ended by `sec` (Unix s).
  void flush(int64_t sec, const Emit& emit);
  // The still-open bucket of `level` as a record, if any.
  std::optional<aggRecord> partial(int level) const;

  // Start of the last bucket finished at each level (0 = none). Set from the
  // store's lastAgg when rebuilding, so replayed rounds are not rolled up twice.
  std::array<int64_t, kAggLevels> done{};

 private:
  struct seriesState {
    uint32_t prev = 0;
    bool hasPrev = false;
    double rfc = 0;
  };
  struct point {
    int key;
    uint32_t rtt;
    bool lost;
    int64_t d;
    bool hasD;
    double rfc;
  };

  std::array<std::optional<aggBucket>, kAggLevels> open_;
  std::map<int, seriesState> series_;
  std::vector<point> points_;  // scratch
};

}  // namespace tarnd::core
