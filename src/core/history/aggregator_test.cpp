// Records of the aggregator over long mixed streams, pinned byte for byte:
// the memory layout of the open buckets may change, the records may not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/history/agg_codec.h"
#include "core/history/aggregator.h"

namespace tarnd::core {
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
