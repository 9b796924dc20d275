/*
 * Folds each round into one open bucket per level and hands a bucket on as a record when it ends.
 * add() turns a round into points, works out differences, jitter and bins from per-series state
 * that outlives the buckets, then gives the points to addTo() for each level. A bucket ends when a
 * round with a later start arrives, or when flush() gets a time at or past its end. Either way its
 * start goes into done[level], and rounds for that start or an earlier one are then skipped.
 */
#include "core/history/aggregator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tarnd::core {

// Level l >= 1 lives in binned_[l - 1], which has two elements; a fourth level would index past
// its end.
static_assert(kAggLevels == 3, "one exact level and two binned ones");

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero: -1 / 60 is 0 with remainder -1. Stepping down to -1 puts times
  // before 1970 in the bucket below.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

uint32_t RoundHalfUp(double v) {
  if (!(v > 0)) return 0;
  double r = std::floor(v + 0.5);
  return r >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(r);
}

}  // namespace

uint16_t hist::binOf(uint32_t v) {
  if (v < 2) return 0;
  static const double kLog = std::log(1.02);
  // For 1000 this is 6.9078 / 0.0198 = 348.8, so bin 348, which valueOf() turns back into about
  // 993.
  double b = std::floor(std::log(static_cast<double>(v)) / kLog);
  return b >= 65535 ? 65535 : static_cast<uint16_t>(b);
}

double hist::valueOf(uint16_t bin) { return std::pow(1.02, bin + 0.5); }

void hist::addBin(uint16_t bin) {
  const uint32_t last = static_cast<uint32_t>(bin) << 16 | 0xffff;
  // Past every entry of the bin; the one before, if of the bin, is its last.
  auto it = std::upper_bound(bins_.begin(), bins_.end(), last);
  // Adding 1 to a full entry would carry into the bin number, so a fresh entry goes in after it.
  // The search still works then, because it compares with the bin's largest possible entry,
  // whatever the counts.
  if (it != bins_.begin() && (*(it - 1) >> 16) == bin && *(it - 1) != last) {
    ++*(it - 1);
    return;
  }
  // New bins come rarely once a bucket has seen its spread: grow by a
  // quarter rather than double, the room is held as long as the bucket.
  if (bins_.size() == bins_.capacity()) {
    // reserve() invalidates iterators, so the position is carried over as an index.
    size_t at = static_cast<size_t>(it - bins_.begin());
    bins_.reserve(bins_.size() + std::max<size_t>(4, bins_.size() / 4));
    it = bins_.begin() + static_cast<std::ptrdiff_t>(at);
  }
  bins_.insert(it, static_cast<uint32_t>(bin) << 16 | 1);
}

double hist::percentile(int64_t n, double p) const {
  if (n <= 0 || bins_.empty()) return 0;
  int64_t target = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(p / 100 * n)));
  int64_t run = 0;
  for (uint32_t e : bins_) {
    run += e & 0xffff;
    if (run >= target) return valueOf(static_cast<uint16_t>(e >> 16));
  }
  return valueOf(static_cast<uint16_t>(bins_.back() >> 16));
}

void binnedRtts::percentiles(aggHopRec& rec) const {
  int64_t answered = rec.count - rec.lost;
  if (answered <= 0) return;
  // A bin's value can lie outside what was seen: a lone RTT of 1000 reads as 993 and is lifted
  // back to 1000.
  auto clamp = [&](double x) { return std::clamp(RoundHalfUp(x), rec.min, rec.max); };
  rec.p50 = clamp(h_.percentile(answered, 50));
  rec.p95 = clamp(h_.percentile(answered, 95));
}

template <class Rtts>
void aggSeries<Rtts>::reset() {
  count = lost = min = max = jn = rfc = 0;
  sum = jsum = 0;
  rtts.clear();
}

template <class Rtts>
aggRecord aggBucket<Rtts>::finish(int level) const {
  aggRecord rec;
  rec.level = level;
  rec.start = start;
  rec.route = route;
  rec.hops.reserve(series.size());
  for (const aggSeries<Rtts>& s : series) {
    if (s.count == 0) continue;  // kept from an earlier bucket, not seen in this one
    aggHopRec& h = rec.hops.emplace_back();
    h.ttl = s.key;
    h.count = s.count;
    h.lost = s.lost;
    h.min = s.min;
    h.max = s.max;
    h.sum = s.sum;
    h.jsum = s.jsum;
    h.jn = s.jn;
    h.rfc = s.rfc;
    // Comes last, as binnedRtts reads count, lost, min and max from h.
    if (s.count > s.lost) s.rtts.percentiles(h);
  }
  return rec;
}

template <class Rtts>
void aggBucket<Rtts>::close() {
  // Must run before the resets, which set every count to 0 and would make all series look unseen.
  std::erase_if(series, [](const aggSeries<Rtts>& s) { return s.count == 0; });
  for (aggSeries<Rtts>& s : series) s.reset();
  open = false;
}

aggregator::seriesState& aggregator::state(uint8_t key) {
  auto it = std::lower_bound(series_.begin(), series_.end(), key,
                             [](const seriesState& s, uint8_t k) { return s.key < k; });
  if (it == series_.end() || it->key != key) {
    it = series_.insert(it, seriesState());
    it->key = key;
  }
  return *it;
}

template <class Rtts>
void aggregator::addTo(int level, aggBucket<Rtts>& b, const csample& cs, int64_t start,
                       const Emit& emit) {
  // With done at 600, rounds for 540 and 600 are dropped and 660 is taken. An earlier start that
  // passes here joins the open bucket.
  if (done[level] != 0 && done[level] >= start) return;
  if (b.open && b.start < start) {
    emit(b.finish(level));
    done[level] = b.start;
    b.close();
  }
  if (!b.open) {
    b.open = true;
    b.start = start;
  }
  b.route = cs.route;
  auto it = b.series.begin();
  for (const point& p : points_) {
    // Points come mostly in ascending key; search only when they do not.
    if (it == b.series.end() || it->key != p.key) {
      it = std::lower_bound(b.series.begin(), b.series.end(), p.key,
                            [](const aggSeries<Rtts>& s, uint8_t k) { return s.key < k; });
      if (it == b.series.end() || it->key != p.key) {
        it = b.series.insert(it, aggSeries<Rtts>());
        it->key = p.key;
      }
    }
    aggSeries<Rtts>& s = *it;
    // Taken before the counts move. min is 0 until the first answer, so a comparison alone would
    // keep it at 0.
    bool firstAnswer = s.count == s.lost;
    ++s.count;
    if (p.lost) {
      ++s.lost;
      continue;
    }
    if (firstAnswer || p.rtt < s.min) s.min = p.rtt;
    s.max = std::max(s.max, p.rtt);
    s.sum += p.rtt;
    if (p.hasD) {
      s.jsum += static_cast<uint64_t>(std::llabs(p.d));
      ++s.jn;
      s.rfc = p.rfc;
    }
    s.rtts.add(p.rtt, p.bin);
  }
}

void aggregator::add(const csample& cs, const Emit& emit) {
  points_.clear();
  for (const chop& h : cs.hops) {
    // Key 0 stands for the destination: a destination hop at TTL 3 gives two points, keys 3 and 0,
    // or just key 0 in a final-only round.
    if (!cs.finalOnly() && h.ttl != 0) points_.push_back(point{h.ttl, h.lost(), h.rtt});
    if (h.dst()) points_.push_back(point{0, h.lost(), h.rtt});
  }
  // Differences and bins are worked out once per round and shared by all levels.
  for (point& p : points_) {
    seriesState& s = state(p.key);
    if (p.lost) {
      // A loss breaks the chain: 500, lost, 700 gives no difference, but the jitter estimate is
      // kept.
      s.hasPrev = false;
    } else {
      if (s.hasPrev) {
        p.d = static_cast<int64_t>(p.rtt) - static_cast<int64_t>(s.prev);
        p.hasD = true;
        // Moves a sixteenth of the way to the new difference: from 0, a step of 1000 gives 62.5,
        // then a step of 0 gives 58.59.
        s.rfc += (std::fabs(static_cast<double>(p.d)) - s.rfc) / 16;
      }
      s.prev = p.rtt;
      s.hasPrev = true;
      p.bin = hist::binOf(p.rtt);
    }
    p.rfc = RoundHalfUp(s.rfc);
  }
  int64_t sec = FloorDiv(cs.t, 1000);
  auto startOf = [&](int l) { return FloorDiv(sec, kAggResolution[l]) * kAggResolution[l]; };
  addTo(0, minute_, cs, startOf(0), emit);
  for (int l = 1; l < kAggLevels; ++l) addTo(l, binned_[l - 1], cs, startOf(l), emit);
}

template <class Rtts>
void aggregator::flushLevel(int level, aggBucket<Rtts>& b, int64_t sec, const Emit& emit) {
  if (b.open && sec >= b.start + kAggResolution[level]) {
    emit(b.finish(level));
    done[level] = b.start;
    b.close();
  }
}

void aggregator::flush(int64_t sec, const Emit& emit) {
  flushLevel(0, minute_, sec, emit);
  for (int l = 1; l < kAggLevels; ++l) flushLevel(l, binned_[l - 1], sec, emit);
}

std::optional<aggRecord> aggregator::partial(int level) const {
  if (level == 0 && minute_.open) return minute_.finish(0);
  if (level >= 1 && level < kAggLevels && binned_[level - 1].open) {
    return binned_[level - 1].finish(level);
  }
  return std::nullopt;
}

}  // namespace tarnd::core
