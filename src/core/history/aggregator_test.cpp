// Records of the aggregator over long mixed streams, pinned byte for byte:
// the memory layout of the open buckets may change, the records may not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/history/agg_codec.h"
#include "core/history/aggregator.h"

namespace tarnd::core {

// For failure messages: every field of a record.
void PrintTo(const aggRecord& r, std::ostream* os) {
  *os << "{level " << r.level << " start " << r.start << " route " << r.route;
  for (const aggHopRec& h : r.hops) {
    *os << " [ttl " << h.ttl << " count " << h.count << " lost " << h.lost << " min " << h.min << " max "
        << h.max << " sum " << h.sum << " p50 " << h.p50 << " p95 " << h.p95 << " jsum " << h.jsum
        << " jn " << h.jn << " rfc " << h.rfc << "]";
  }
  *os << "}";
}

namespace {

constexpr int64_t kJan1Ms = 1767225600000;  // 2026-01-01T00:00:00Z

// FNV-1a over the encoded records, in emit order.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  int records = 0;
  void add(const aggRecord& rec) {
    std::vector<uint8_t> bytes;
    encodeAgg(bytes, rec);
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
    ++records;
  }
};

// A pseudo-random path: hops come and go with the route, some are lost,
// some rounds probe only the destination, some have two destination
// entries, RTTs span from 0 to near the top of uint32 (a spread that wide
// is rare, but it runs the histogram over many bins). Only raw mt19937
// output is used, so the stream is the same on every standard library.
csample MixedRound(std::mt19937& rng, int64_t t, int hops) {
  csample cs;
  cs.t = t;
  cs.route = hops;
  if (rng() % 20 == 0) cs.fl = kSampleFinalOnly;
  bool twoDst = rng() % 50 == 0;
  for (int ttl = 1; ttl <= hops; ++ttl) {
    chop h;
    h.ttl = static_cast<uint8_t>(ttl == hops && rng() % 30 == 0 ? 255 : ttl);
    h.kind = 1;
    if (ttl == hops || (twoDst && ttl == hops - 1)) h.fl |= kHopDst;
    if (rng() % 12 == 0) {
      h.fl |= kHopLost;
    } else {
      uint32_t r = rng();
      switch (r % 16) {
        case 0: h.rtt = r % 3; break;                   // 0, 1, 2: the lowest bins
        case 1: h.rtt = r >> 1; break;                  // far outliers
        default: h.rtt = 1000 * ttl + (r >> 8) % (400 * ttl + 1); break;
      }
    }
    cs.hops.push_back(h);
  }
  return cs;
}

struct StreamResult {
  Digest emitted, partials;
};

// Three and a half hours of rounds at 0.5..5.5 s with the path changing
// every ~10 minutes; now and then the clock steps back a little. Partial
// buckets are taken every 97 rounds.
StreamResult RunStream(uint32_t seed, std::array<int64_t, kAggLevels> done = {}) {
  std::mt19937 rng(seed);
  aggregator agg;
  agg.done = done;
  StreamResult out;
  auto emit = [&](const aggRecord& r) { out.emitted.add(r); };
  int64_t t = kJan1Ms + 7'000;
  int hops = 5;
  for (int i = 0; t < kJan1Ms + 3 * 3'600'000 + 1'800'000; ++i) {
    if (rng() % 240 == 0) hops = 2 + static_cast<int>(rng() % 9);
    agg.add(MixedRound(rng, t, hops), emit);
    if (i % 97 == 0) {
      for (int l = 0; l < kAggLevels; ++l) {
        if (auto p = agg.partial(l)) out.partials.add(*p);
      }
    }
    t += 500 + static_cast<int64_t>(rng() % 5000);
    if (rng() % 400 == 0) t -= 20'000;
  }
  agg.flush(t / 1000 + 3600, emit);
  return out;
}

TEST(AggregatorRecords, MixedStreamsGiveThePinnedRecords) {
  struct Case {
    uint32_t seed;
    std::array<int64_t, kAggLevels> done;
    int records, partials;
    uint64_t emitted, partial;
  };
  // Pinned from the map-and-vector layout this aggregator had first.
  const Case cases[] = {
      {1, {}, 228, 135, 0xc72c06516ad98789ull, 0x1663188e3002baf3ull},
      {2, {}, 228, 132, 0x4980e3173764bb9full, 0x2d82c255644efa7ull},
      // Replaying after a restart: the first buckets were written already.
      {3, {kJan1Ms / 1000 + 600, kJan1Ms / 1000 + 900, kJan1Ms / 1000},
       214, 109, 0x7036dccf7b24123bull, 0xdf7a5cdcff3bfb84ull},
  };
  for (const Case& c : cases) {
    StreamResult r = RunStream(c.seed, c.done);
    EXPECT_EQ(r.emitted.records, c.records) << c.seed;
    EXPECT_EQ(r.partials.records, c.partials) << c.seed;
    EXPECT_EQ(r.emitted.h, c.emitted) << c.seed;
    EXPECT_EQ(r.partials.h, c.partial) << c.seed;
  }
}

// Every field of the one-minute records at the edges, from a fixed table:
// the destination series of final-only rounds (one series per record).
TEST(AggregatorRecords, MinuteRecordsAtTheEdges) {
  constexpr uint32_t kLost = 0;
  constexpr int64_t kMin0 = kJan1Ms / 1000;
  struct Round {
    int64_t ms;  // after 2026-01-01T00:00:00Z
    uint32_t rtt;
  };
  struct Case {
    std::string name;
    std::vector<Round> rounds;
    std::vector<aggRecord> want;  // level 0, in emit order
  };
  auto rec = [](int64_t start, aggHopRec h) {
    h.ttl = 0;
    return aggRecord{.level = 0, .start = start, .route = 7, .hops = {h}};
  };
  const std::vector<Case> cases = {
      {"no rounds: no record", {}, {}},
      {"one rtt",
       {{5000, 42'000}},
       {rec(kMin0, {.count = 1, .min = 42'000, .max = 42'000, .sum = 42'000, .p50 = 42'000, .p95 = 42'000})}},
      {"all lost", {{0, kLost}, {20'000, kLost}, {59'999, kLost}}, {rec(kMin0, {.count = 3, .lost = 3})}},
      {"rtts up to the top of the range",
       {{1000, 10'000'000}, {2000, 4'294'967'295u}, {3000, 1}},
       {rec(kMin0, {.count = 3, .min = 1, .max = 4'294'967'295u, .sum = 4'304'967'296ull,
                    .p50 = 10'000'000, .p95 = 4'294'967'295u, .jsum = 8'579'934'589ull, .jn = 2,
                    .rfc = 519'507'758})}},
      {"either side of a minute border (the jitter carries over, 62.5 rounds up)",
       {{59'999, 1000}, {60'000, 2000}},
       {rec(kMin0, {.count = 1, .min = 1000, .max = 1000, .sum = 1000, .p50 = 1000, .p95 = 1000}),
        rec(kMin0 + 60, {.count = 1, .min = 2000, .max = 2000, .sum = 2000, .p50 = 2000, .p95 = 2000,
                         .jsum = 1000, .jn = 1, .rfc = 63})}},
      {"a minute without rounds between two with",
       {{1000, 1000}, {121'000, 5000}},
       {rec(kMin0, {.count = 1, .min = 1000, .max = 1000, .sum = 1000, .p50 = 1000, .p95 = 1000}),
        rec(kMin0 + 120, {.count = 1, .min = 5000, .max = 5000, .sum = 5000, .p50 = 5000, .p95 = 5000,
                          .jsum = 4000, .jn = 1, .rfc = 250})}},
      {"a late round joins the open minute",
       {{61'000, 3000}, {30'000, 1000}},
       {rec(kMin0 + 60, {.count = 2, .min = 1000, .max = 3000, .sum = 4000, .p50 = 1000, .p95 = 3000,
                         .jsum = 2000, .jn = 1, .rfc = 125})}},
      {"lost rounds between answers, repeated values",
       {{0, 500}, {1000, kLost}, {2000, 500}, {3000, 700}, {4000, 500}, {5000, kLost}, {6000, 700},
        {7000, 700}, {8000, 500}, {9000, 900}},
       {rec(kMin0, {.count = 10, .lost = 2, .min = 500, .max = 900, .sum = 5000, .p50 = 500, .p95 = 900,
                    .jsum = 1000, .jn = 5, .rfc = 57})}},
  };
  for (const Case& c : cases) {
    aggregator agg;
    std::vector<aggRecord> got;
    auto emit = [&](const aggRecord& r) {
      if (r.level == 0) got.push_back(r);
    };
    for (const Round& r : c.rounds) {
      csample cs;
      cs.t = kJan1Ms + r.ms;
      cs.route = 7;
      cs.fl = kSampleFinalOnly;
      chop h{.ttl = 3, .fl = kHopDst, .kind = 2, .code = 0, .rtt = r.rtt};
      if (r.rtt == kLost) h.fl |= kHopLost;
      cs.hops.push_back(h);
      agg.add(cs, emit);
    }
    agg.flush(kMin0 + 3600, emit);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// At 100 ms a minute holds 600 rounds: each minute record's figures are
// those of its rounds' answered RTTs, sorted, with nearest ranks.
TEST(AggregatorRecords, FastRoundsGiveTheExactFiguresOfTheirMinute) {
  std::mt19937 rng(5);
  aggregator agg;
  std::vector<aggRecord> got;
  auto emit = [&](const aggRecord& r) {
    if (r.level == 0) got.push_back(r);
  };
  // (minute, key) → answered RTTs and rounds.
  std::map<std::pair<int64_t, int>, std::vector<uint32_t>> answered;
  std::map<std::pair<int64_t, int>, int64_t> rounds;
  for (int64_t t = kJan1Ms + 50; t < kJan1Ms + 5 * 60'000; t += 100) {
    csample cs = MixedRound(rng, t, 5);
    agg.add(cs, emit);
    const int64_t minute = t / 60'000 * 60;
    for (const chop& h : cs.hops) {
      std::vector<int> keys;
      if (!cs.finalOnly()) keys.push_back(h.ttl);
      if (h.dst()) keys.push_back(0);
      for (int k : keys) {
        ++rounds[{minute, k}];
        if (!h.lost()) answered[{minute, k}].push_back(h.rtt);
      }
    }
  }
  agg.flush(kJan1Ms / 1000 + 3600, emit);
  ASSERT_EQ(got.size(), 5u);
  size_t series = 0;
  for (const aggRecord& rec : got) {
    for (const aggHopRec& h : rec.hops) {
      ++series;
      const std::pair<int64_t, int> at{rec.start, h.ttl};
      std::vector<uint32_t> v = answered[at];
      std::sort(v.begin(), v.end());
      SCOPED_TRACE(::testing::Message() << rec.start << " key " << h.ttl);
      EXPECT_EQ(h.count, rounds[at]);
      EXPECT_EQ(h.lost, h.count - static_cast<int64_t>(v.size()));
      ASSERT_FALSE(v.empty());
      auto rank = [&](double q) {
        return v[std::max<size_t>(1, static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())))) - 1];
      };
      EXPECT_EQ(h.min, v.front());
      EXPECT_EQ(h.max, v.back());
      EXPECT_EQ(h.sum, std::accumulate(v.begin(), v.end(), uint64_t{0}));
      EXPECT_EQ(h.p50, rank(0.5));
      EXPECT_EQ(h.p95, rank(0.95));
    }
  }
  EXPECT_GE(series, 5u * 6);  // five hops (one sometimes at TTL 255) and the destination
}

// A bin counts past 65535 (an hour of rounds at 50 ms) in further entries.
TEST(Hist, CountsPastTheEntryLimitStayExact) {
  hist h;
  for (int i = 0; i < 70'000; ++i) h.add(1000);
  for (int i = 0; i < 10; ++i) h.add(5000);
  for (int i = 0; i < 3; ++i) h.add(500);  // a lower bin after the full entry
  const double low = hist::valueOf(hist::binOf(500));
  const double mid = hist::valueOf(hist::binOf(1000));
  const double high = hist::valueOf(hist::binOf(5000));
  const int64_t n = 70'013;
  struct Case {
    double p;
    double want;
  } cases[] = {{0.001, low}, {0.01, mid}, {50, mid}, {93.61, mid}, {99.98, mid}, {99.99, high},
               {100, high}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(h.percentile(n, c.p), c.want) << c.p;
}

}  // namespace
}  // namespace tarnd::core
