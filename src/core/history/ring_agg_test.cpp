/*
 * Checks how the round ring limits what it holds, how the aggregator rolls rounds up into time
 * buckets, and how the histogram answers percentiles. Ring tests push rounds with chosen times and
 * compare lengths, end times and ranges. Aggregator tests feed rounds through add, which emits a
 * bucket once a later round passes it, then call flush to write those whose time is up; the
 * records land in a collector in the order written. Round times are in milliseconds, while bucket
 * starts, done and flush take seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/history/aggregator.h"
#include "core/history/ring.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

std::vector<int64_t> RingTimes(const ring& r, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  r.forEach(from, to, [&](const csample& s) { out.push_back(s.t); });
  return out;
}

csample At(int64_t t) { return Round(t); }

TEST(Ring, HoldsWhatItsRoundsNeedUpToTheCapThenOverwrites) {
  ring r(kRingPersistentMaxN, kRingPersistentMaxMs);
  size_t most = 0;
  // Times equal the loop index, so five pushes past the cap leave 5 as the oldest.
  for (int i = 0; i < kRingPersistentMaxN + 5; ++i) {
    r.push(At(i));  // 1 ms apart: the span limit never bites
    // A young ring stays small: its blocks grow with its rounds.
    most = std::max(most, r.heldBytes());
    // Checked after each push, so storage reserved for the whole cap up front would fail early:
    // with one round held the limit is 528 bytes.
    ASSERT_LE(r.heldBytes(), 512 + 16 * r.len()) << i;
  }
  EXPECT_EQ(r.len(), static_cast<size_t>(kRingPersistentMaxN));
  EXPECT_EQ(*r.oldestTime(), 5);
  EXPECT_EQ(*r.newestTime(), kRingPersistentMaxN + 4);
  // Ranges stay in time order across the point where it overwrites.
  EXPECT_EQ(RingTimes(r, 19'998, 20'003), (std::vector<int64_t>{19'998, 19'999, 20'000, 20'001, 20'002}));
}

TEST(Ring, HoldsAsManyRoundsAsItsSpanTakesAtTheirRate) {
  struct Case {
    std::string name;
    bool onDisk;
    int64_t stepMs;
  };
  for (const Case& c : std::vector<Case>{{"on disk, every 2.5 s", true, 2500},
                                         {"in memory, every 2.5 s", false, 2500},
                                         {"on disk, every 10 s", true, 10'000}}) {
    SCOPED_TRACE(c.name);
    ring r = ring::forStore(c.onDisk);
    const int64_t span = c.onDisk ? kRingPersistentMaxMs : kRingMemoryMaxMs;
    const size_t maxN = static_cast<size_t>(c.onDisk ? kRingPersistentMaxN : kRingMemoryMaxN);
    // Thirty steps past the span, so old rounds have already been dropped when the length is
    // checked.
    const int64_t end = span + 30 * c.stepMs;
    for (int64_t t = 0; t <= end; t += c.stepMs) r.push(At(t));
    // The extra one is there because a round exactly as old as the span stays. With a two-hour
    // span and 2.5 s steps this gives 7'200'000 / 2500 + 1 = 2881.
    const size_t held = static_cast<size_t>(span / c.stepMs + 1);
    EXPECT_EQ(r.len(), held);
    EXPECT_LE(r.heldBytes(), 512 + 16 * held) << "what the held rounds take, not what the cap would";
    // Faster rounds later: the ring takes them and loses nothing.
    for (int64_t t = end + 500; t <= end + span; t += 500) r.push(At(t));
    // After a full span at 500 ms the slower rounds have aged out, save the one at `end`, which
    // sits on the edge. Two hours would take 14'401 rounds, unless the cap is lower.
    const size_t faster = std::min(static_cast<size_t>(span / 500 + 1), maxN);
    EXPECT_EQ(r.len(), faster);
    // Together with the length, this shows that the held rounds have no gap between them.
    EXPECT_EQ(*r.newestTime() - *r.oldestTime(), static_cast<int64_t>(faster - 1) * 500);
  }
}

TEST(Ring, DropsRoundsOlderThanTheSpan) {
  ring r = ring::forStore(true);
  int64_t two_h = 7'200'000;
  for (int64_t t = 0; t <= two_h + 1000; t += 1000) r.push(At(t));
  EXPECT_EQ(*r.oldestTime(), 1000);  // 2 h + 1 s held: the first round went
  EXPECT_EQ(r.len(), 7201u);
  // A lone round older than the span stays: at least one is kept.
  ring one(10, 1000);
  one.push(At(0));
  one.push(At(100'000));
  EXPECT_EQ(one.len(), 1u);
  EXPECT_EQ(*one.oldestTime(), 100'000);

  ring mem = ring::forStore(false);
  // Thirty hours of one-minute rounds against a one-day span: the first six hours or so must go.
  for (int64_t t = 0; t < 30 * 3'600'000LL; t += 60'000) mem.push(At(t));
  EXPECT_EQ(*mem.newestTime() - *mem.oldestTime(), 86'400'000);
}

TEST(Ring, RangeSelectsHalfOpenWindows) {
  // A span of 0 sets no age limit; otherwise pushing 40 would drop the earlier rounds.
  ring r(100, 0);
  for (int64_t t : {10, 20, 30, 40}) r.push(At(t));
  struct Case {
    int64_t from, to;
    std::vector<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{{0, 100, {10, 20, 30, 40}},
                                         {20, 40, {20, 30}},
                                         {21, 22, {}},
                                         {41, 100, {}},
                                         {0, 10, {}}}) {
    EXPECT_EQ(RingTimes(r, c.from, c.to), c.want) << c.from << ".." << c.to;
  }
  r.clear();
  EXPECT_EQ(r.len(), 0u);
  EXPECT_EQ(r.heldBytes(), 0u);
}

// Collects records across calls, so indexes into recs count from the start of the test. The
// callback captures this object, which must stay in place while the callback is in use.
struct Emitted {
  std::vector<aggRecord> recs;
  aggregator::Emit fn() {
    return [this](const aggRecord& r) { recs.push_back(r); };
  }
};

// A round of one regular hop (ttl 1) and the destination (ttl 2).
csample Two(int64_t t, uint32_t dstRtt, bool lost = false) {
  csample cs = Round(t, 2, 1000);
  if (lost) {
    cs.hops[1].fl |= kHopLost;
    cs.hops[1].rtt = 0;
  } else {
    cs.hops[1].rtt = dstRtt;
  }
  return cs;
}

// Finds a series by ttl, 0 being the destination. The result points into r and is null when the
// series is absent, so it must not outlive the record.
const aggHopRec* Series(const aggRecord& r, int ttl) {
  for (const auto& h : r.hops) {
    if (h.ttl == ttl) return &h;
  }
  return nullptr;
}

TEST(Aggregator, BucketsCloseLevelByLevel) {
  aggregator agg;
  Emitted out;
  int64_t t0 = kJan1 + 10'000;
  agg.add(Two(t0, 5000), out.fn());
  EXPECT_TRUE(out.recs.empty());
  for (int l = 0; l < kAggLevels; ++l) ASSERT_TRUE(agg.partial(l).has_value());
  // The first round of the next minute closes the one before. The record holds only the 5000
  // round; 7000 opens the new bucket.
  agg.add(Two(t0 + kMinMs, 7000), out.fn());
  ASSERT_EQ(out.recs.size(), 1u);
  EXPECT_EQ(out.recs[0].level, 0);
  EXPECT_EQ(out.recs[0].start, kJan1 / 1000);
  // Series 1 and 2 for the hops, and 0 for the destination answer again.
  ASSERT_EQ(out.recs[0].hops.size(), 3u);
  EXPECT_EQ(Series(out.recs[0], 0)->sum, 5000u);
  EXPECT_EQ(agg.done[0], kJan1 / 1000);

  // A round in the minute already written is ignored there, still counted above.
  agg.add(Two(t0 + 1000, 9000), out.fn());
  EXPECT_EQ(out.recs.size(), 1u);
  EXPECT_EQ(Series(*agg.partial(0), 0)->count, 1);
  // Rounds 5000, 7000 and 9000 all count here, while the open minute above has only 7000.
  EXPECT_EQ(Series(*agg.partial(1), 0)->count, 3);

  // flush writes only buckets that have ended.
  agg.flush(kJan1 / 1000 + 119, out.fn());
  EXPECT_EQ(out.recs.size(), 1u);
  agg.flush(kJan1 / 1000 + 120, out.fn());
  EXPECT_EQ(out.recs.size(), 2u);
  agg.flush(kJan1 / 1000 + 3600, out.fn());
  ASSERT_EQ(out.recs.size(), 4u);
  EXPECT_EQ(out.recs[2].level, 1);
  EXPECT_EQ(out.recs[3].level, 2);
  EXPECT_EQ(Series(out.recs[3], 0)->count, 3);
}

TEST(Aggregator, PercentilesExactAtMinuteAndBinnedAbove) {
  aggregator agg;
  Emitted out;
  for (int i = 0; i < 5; ++i) agg.add(Two(kJan1 + i * 1000, (i + 1) * 10'000), out.fn());
  agg.flush(kJan1 / 1000 + 3600, out.fn());
  ASSERT_EQ(out.recs.size(), 3u);
  const aggHopRec* m1 = Series(out.recs[0], 0);
  // Nearest rank over five values: ceil(0.5 * 5) picks the third, and ceil(0.95 * 5) the fifth.
  EXPECT_EQ(m1->p50, 30'000u);
  EXPECT_EQ(m1->p95, 50'000u);
  EXPECT_EQ(m1->min, 10'000u);
  EXPECT_EQ(m1->max, 50'000u);
  EXPECT_EQ(m1->sum, 150'000u);
  EXPECT_EQ(m1->jn, 4);
  EXPECT_EQ(m1->jsum, 40'000u);
  // RFC 3550: 0 + 10000/16, then four steps of (10000 − j)/16.
  double j = 0;
  // One step for each of the four differences, starting from 0: 625, 1210.9, 1760.3, 2275.2, which
  // rounds to 2275.
  for (int i = 0; i < 4; ++i) j += (10'000 - j) / 16;
  EXPECT_EQ(m1->rfc, static_cast<uint32_t>(std::floor(j + 0.5)));
  for (int l = 1; l <= 2; ++l) {
    const aggHopRec* h = Series(out.recs[l], 0);
    // Bins grow by a factor of 1.02, so a value read back from one may be off by about 1 %, here
    // 300.
    EXPECT_NEAR(h->p50, 30'000, 300) << l;
    EXPECT_GE(h->p95, 10'000u);
    EXPECT_LE(h->p95, 50'000u);  // clamped into [min, max]
    EXPECT_NEAR(h->p95, 50'000, 500) << l;
  }
}

TEST(Aggregator, HistogramPercentilesTrackExactOnesForLargeCounts) {
  aggregator agg;
  Emitted out;
  std::mt19937 rng(7);
  std::lognormal_distribution<double> dist(std::log(20'000.0), 0.6);
  std::vector<uint32_t> vals;
  for (int i = 0; i < 3600; ++i) {
    uint32_t v = static_cast<uint32_t>(dist(rng)) + 1;
    vals.push_back(v);
    agg.add(Two(kJan1 + i * 1000, v), out.fn());
  }
  agg.flush(kJan1 / 1000 + 3600, out.fn());
  std::sort(vals.begin(), vals.end());
  // Needs vals sorted. The rank counts from 1, hence the subtraction: q = 0.5 over 3600 values
  // reads index 1799.
  auto rank = [&](double q) { return vals[static_cast<size_t>(std::ceil(q * vals.size())) - 1]; };
  // Flush writes lower levels first, so the hour record comes last.
  const aggRecord& h1 = out.recs.back();
  ASSERT_EQ(h1.level, 2);
  const aggHopRec* h = Series(h1, 0);
  EXPECT_EQ(h->count, 3600);
  EXPECT_NEAR(h->p50, rank(0.5), rank(0.5) * 0.011);
  EXPECT_NEAR(h->p95, rank(0.95), rank(0.95) * 0.011);
  EXPECT_EQ(h->min, vals.front());
  EXPECT_EQ(h->max, vals.back());
  // The sixty minute records each give their exact nearest-rank values.
  EXPECT_EQ(std::count_if(out.recs.begin(), out.recs.end(), [](const aggRecord& r) { return r.level == 0; }), 60);
}

TEST(Aggregator, LostRoundsAndFinalOnlyRounds) {
  aggregator agg;
  Emitted out;
  agg.add(Two(kJan1, 10'000), out.fn());
  agg.add(Two(kJan1 + 1000, 0, /*lost=*/true), out.fn());
  agg.add(Two(kJan1 + 2000, 30'000), out.fn());  // no difference across the gap
  csample fin = Two(kJan1 + 3000, 40'000);
  fin.fl = kSampleFinalOnly;
  agg.add(fin, out.fn());  // adds only to the destination series
  // Closes the first minute and leaves the second with nothing but a loss.
  agg.add(Two(kJan1 + kMinMs, 0, true), out.fn());
  agg.flush(kJan1 / 1000 + 120, out.fn());
  ASSERT_EQ(out.recs.size(), 2u);
  const aggHopRec* d = Series(out.recs[0], 0);
  EXPECT_EQ(d->count, 4);
  EXPECT_EQ(d->lost, 1);
  EXPECT_EQ(d->jn, 1);  // 30 → 40 only
  EXPECT_EQ(d->jsum, 10'000u);
  // The final-only round is left out of the regular hop's series, and the lost round counts
  // because only its destination was lost.
  EXPECT_EQ(Series(out.recs[0], 1)->count, 3);
  const aggHopRec* onlyLost = Series(out.recs[1], 0);
  // rfc is copied from the record itself, so this comparison covers every field but that one.
  EXPECT_EQ(*onlyLost, (aggHopRec{.ttl = 0, .count = 1, .lost = 1, .min = 0, .max = 0, .sum = 0,
                                  .p50 = 0, .p95 = 0, .jsum = 0, .jn = 0, .rfc = onlyLost->rfc}));
}

TEST(Aggregator, DoneSkipsBucketsAlreadyWritten) {
  aggregator agg;
  // Each entry is the start of the last bucket written at that level, itself included in what is
  // skipped; 0 leaves the hour open to all three rounds.
  agg.done = {kJan1 / 1000 + 60, kJan1 / 1000, 0};
  Emitted out;
  agg.add(Two(kJan1 + 30'000, 1000), out.fn());   // minute 0 and quarter 0 are written
  agg.add(Two(kJan1 + 90'000, 1000), out.fn());   // minute 1 too
  agg.add(Two(kJan1 + 130'000, 1000), out.fn());  // minute 2 is new
  // The first two minutes are skipped and the third has not ended, so nothing is emitted.
  EXPECT_TRUE(out.recs.empty());
  EXPECT_FALSE(agg.partial(1).has_value());
  EXPECT_EQ(agg.partial(0)->start, kJan1 / 1000 + 120);
  EXPECT_EQ(Series(*agg.partial(2), 0)->count, 3);
}

TEST(Hist, PercentileWalksOrderedBins) {
  hist h;
  EXPECT_EQ(h.percentile(0, 50), 0);
  EXPECT_EQ(hist::binOf(0), 0);
  EXPECT_EQ(hist::binOf(1), 0);
  // ln 1000 / ln 1.02 is about 348.8, so bin 348. Zero has no logarithm and shares bin 0 with 1.
  EXPECT_EQ(hist::binOf(1000), static_cast<uint16_t>(std::floor(std::log(1000.0) / std::log(1.02))));
  for (uint32_t v : {100u, 200u, 300u, 400u}) h.add(v);
  // Of four values, the 50th percentile is the second, 200; the answer is its bin's value, not the
  // exact input.
  EXPECT_DOUBLE_EQ(h.percentile(4, 50), hist::valueOf(hist::binOf(200)));
  EXPECT_DOUBLE_EQ(h.percentile(4, 100), hist::valueOf(hist::binOf(400)));
  // A count above the histogram's total ends at the highest bin.
  EXPECT_DOUBLE_EQ(h.percentile(10, 95), hist::valueOf(hist::binOf(400)));
}

}  // namespace
}  // namespace tarnd::core
