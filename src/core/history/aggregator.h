// The rollup aggregator: folds a target's rounds into per-series buckets of
// one minute, fifteen minutes and one hour, and hands each bucket on as an
// aggRecord when it ends.
//
// The one-minute level keeps every RTT, sorted and packed (exact_rtts.h),
// for exact (nearest-rank) percentiles; the coarser ones keep only a
// histogram of 2 % wide bins, so their memory is bounded whatever the
// bucket length. Open buckets keep their series' room from one bucket to
// the next while the path stays. Not thread-safe: the owner (the engine,
// under its lock) serialises calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/history/agg.h"
#include "core/history/exact_rtts.h"
#include "core/history/sample.h"
#include "core/history/tstore.h"

namespace tarnd::core {

// A histogram of RTTs in microseconds over logarithmic bins: v < 2 goes to
// bin 0, else to floor(ln v / ln 1.02) capped at 65535; bin b stands for
// 1.02^(b + 0.5).
class hist {
 public:
  void add(uint32_t v) { addBin(binOf(v)); }
  void addBin(uint16_t bin);
  // The value of the bin where the running count reaches ceil(p/100 × n)
  // (at least 1); the highest bin's value if it never does; 0 when empty.
  double percentile(int64_t n, double p) const;
  // Forgets every value, keeping the room.
  void clear() { bins_.clear(); }
  static uint16_t binOf(uint32_t v);
  static double valueOf(uint16_t bin);

 private:
  // bin << 16 | count, sorted: a few dozen bins per series in practice, at
  // 4 bytes each. A bin whose count reaches 65535 goes on in a further
  // entry of the same bin.
  std::vector<uint32_t> bins_;
};

// The 2 % bins of a bucket's answered RTTs.
class binnedRtts {
 public:
  void add(uint32_t /*rtt*/, uint16_t bin) { h_.addBin(bin); }
  void clear() { h_.clear(); }
  // Percentiles of the bins over rec.count − rec.lost answers, clamped into
  // [rec.min, rec.max].
  void percentiles(aggHopRec& rec) const;

 private:
  hist h_;
};

// The running figures of one series (hop TTL, or 0 for the destination) of
// one open bucket, plus its RTTs in the form the level needs (Rtts).
template <class Rtts>
struct aggSeries {
  uint32_t count = 0;
  uint32_t lost = 0;
  uint32_t min = 0, max = 0;  // µs, over answered rounds
  uint32_t jn = 0;
  uint32_t rfc = 0;  // RFC 3550 jitter at the latest difference, rounded
  uint64_t sum = 0;
  uint64_t jsum = 0;  // sum of |difference| of consecutive answered RTTs
  uint8_t key = 0;
  Rtts rtts;

  // Back to no rounds, keeping the room of rtts for the next bucket.
  void reset();
};

// One open bucket of one level. The series stay from bucket to bucket (with
// their room) while they are probed; one with no round in a bucket is not
// in its record and is dropped when that bucket ends.
template <class Rtts>
struct aggBucket {
  bool open = false;
  int32_t route = 0;  // route of the latest round added
  int64_t start = 0;  // Unix seconds, a multiple of the level's resolution
  std::vector<aggSeries<Rtts>> series;  // ascending key

  // The record of this bucket as it stands; the bucket is unchanged.
  aggRecord finish(int level) const;
  // Ends the bucket: drops the series it did not see and empties the rest.
  void close();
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
  struct point {
    point(uint8_t k, bool l, uint32_t r) : key(k), lost(l), rtt(r) {}
    uint8_t key;
    bool lost;
    bool hasD = false;
    uint16_t bin = 0;  // hist::binOf(rtt), worked out once for both binned levels
    uint32_t rtt;
    uint32_t rfc = 0;  // the series' RFC 3550 jitter after this point, rounded
    int64_t d = 0;
  };
  struct seriesState {
    uint8_t key = 0;
    bool hasPrev = false;
    uint32_t prev = 0;
    double rfc = 0;
  };

  template <class Rtts>
  void addTo(int level, aggBucket<Rtts>& b, const csample& cs, int64_t start, const Emit& emit);
  template <class Rtts>
  void flushLevel(int level, aggBucket<Rtts>& b, int64_t sec, const Emit& emit);
  seriesState& state(uint8_t key);

  aggBucket<exactRtts> minute_;                // level 0
  std::array<aggBucket<binnedRtts>, 2> binned_;  // levels 1 and 2
  std::vector<seriesState> series_;            // ascending key
  std::vector<point> points_;                  // scratch
};

}  // namespace tarnd::core
