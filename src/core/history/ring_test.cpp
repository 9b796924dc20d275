// The ring's packed form: every kind of round reads back as it went in,
// through each reader, and the blocks behind the rounds are given back as
// rounds leave (overwrite, age, a clock going back, clear).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/history/ring.h"
#include "core/history/sample_codec.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

IpAddr A(const char* s) { return *IpAddr::Parse(s); }

struct Shape {
  std::string name;
  csample cs;
};

// Rounds of every form a recorder builds, at 1 s steps from kJan1.
std::vector<Shape> Shapes() {
  std::vector<Shape> out;
  auto add = [&](std::string name, csample cs) {
    cs.t = kJan1 + static_cast<int64_t>(out.size()) * 1000;
    out.push_back({std::move(name), std::move(cs)});
  };
  add("plain", Round(0, 6, 1500));
  add("every hop lost", Round(0, 4, 0));
  add("no hops", csample{.route = 0});
  {
    csample cs = Round(0, 5, 800, 7);
    cs.hops[1].fl = kHopLost | kHopLate;
    cs.hops[1].rtt = 0;
    cs.hops[1].kind = 1;
    cs.hops[2].fl = kHopLost;
    cs.hops[2].rtt = 0;
    add("late and lost hops", cs);
  }
  {
    csample cs;
    cs.fl = kSampleFinalOnly;
    cs.route = 3;
    cs.hops.push_back(chop{.ttl = 9, .fl = kHopDst, .kind = 2, .rtt = 12'345});
    add("final only", cs);
  }
  {
    csample cs = Round(0, 4, 2000);
    cs.hops[1].fl |= kHopMpls;
    cs.hops[2].fl |= kHopMpls;
    cs.mpls[2] = {16, 1'048'575};
    cs.mpls[3] = {24'001, 24'002, 24'003};
    add("mpls labels", cs);
  }
  {
    csample cs = Round(0, 4, 1000);
    cs.ips[2] = A("10.9.9.2");
    cs.ips[4] = A("2001:db8::4");
    cs.ips[static_cast<uint8_t>(2 | kDirectIpKey)] = A("10.9.9.22");
    cs.direct.push_back(chop{.ttl = 2, .fl = 0, .kind = 2, .rtt = 777});
    cs.direct.push_back(chop{.ttl = 3, .fl = kHopLost, .kind = 0, .rtt = 0});
    add("direct probes and per-hop addresses", cs);
  }
  {
    csample cs = Round(0, 3, 1);
    cs.hops[2].rtt = 4'294'967'295u;
    cs.hops[0].code = 255;
    add("extreme rtt and code", cs);
  }
  {
    csample cs = Round(0, 30, 2500, 2'000'000'000);
    add("a deep path", cs);
  }
  return out;
}

std::vector<csample> ViaForEach(const ring& r, int64_t from, int64_t to) {
  std::vector<csample> out;
  r.forEach(from, to, [&](const csample& cs) { out.push_back(cs); });
  return out;
}

// Through a packed copy, checking its index against what it decodes.
std::vector<csample> ViaWindow(const ring& r, int64_t from, int64_t to) {
  const ringWindow w = r.window(from, to);
  std::vector<csample> out;
  w.forEach([&](const csample& cs) {
    EXPECT_EQ(w.timeAt(out.size()), cs.t);
    out.push_back(cs);
  });
  return out;
}

TEST(RingPacking, EveryRoundReadsBackAsItWentIn) {
  const std::vector<Shape> shapes = Shapes();
  ring r(1000, 0);
  // Several copies, so rounds fill and cross many blocks.
  std::vector<csample> want;
  for (int rep = 0; rep < 40; ++rep) {
    for (const Shape& s : shapes) {
      csample cs = s.cs;
      cs.t += rep * 60'000;
      r.push(cs);
      want.push_back(cs);
    }
  }
  ASSERT_EQ(r.len(), want.size());
  const std::vector<csample> got = ViaForEach(r, INT64_MIN, INT64_MAX);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << shapes[i % shapes.size()].name << " #" << i;
  }
  EXPECT_EQ(ViaWindow(r, INT64_MIN, INT64_MAX), want);
  std::vector<csample> newest;
  r.forNewest(shapes.size(), [&](const csample& cs) { newest.push_back(cs); });
  EXPECT_EQ(newest, std::vector<csample>(want.end() - static_cast<ptrdiff_t>(shapes.size()), want.end()));
  // A window inside: the same rounds, nothing decoded from a neighbour.
  const int64_t from = want[100].t, to = want[140].t;
  EXPECT_EQ(ViaForEach(r, from, to), std::vector<csample>(want.begin() + 100, want.begin() + 140));
  EXPECT_EQ(ViaWindow(r, from, to), std::vector<csample>(want.begin() + 100, want.begin() + 140));
}

TEST(RingPacking, RoundsBeyondTheCodecLimitsKeepWhatReadsBack) {
  csample cs = Round(kJan1, 3, 1000);
  cs.hops[1].fl |= kHopMpls;
  for (uint32_t l = 0; l < kMaxMplsLabels + 4; ++l) cs.mpls[2].push_back(100 + l);
  ring r(10, 0);
  r.push(cs);
  r.push(Round(kJan1 + 1000));
  std::vector<csample> got = ViaForEach(r, INT64_MIN, INT64_MAX);
  ASSERT_EQ(got.size(), 2u);
  cs.mpls[2].resize(kMaxMplsLabels);
  EXPECT_EQ(got[0], cs);
  EXPECT_EQ(got[1], Round(kJan1 + 1000));
}

TEST(RingPacking, BlocksAreGivenBackAsRoundsLeave) {
  struct Case {
    std::string name;
    int maxN;
    int64_t maxMs;
  };
  // Rounds that differ (and encode to the same length), so that a round read
  // from the wrong place shows.
  auto at = [](int i) { return Round(kJan1 + i * 1000, 6, 1000 + static_cast<uint32_t>(i % 500)); };
  for (const Case& c : std::vector<Case>{{"overwrite at the round limit", 200, 0},
                                         {"trim by age", 100'000, 200'000}}) {
    SCOPED_TRACE(c.name);
    ring r(c.maxN, c.maxMs);
    for (int i = 0; i < 200; ++i) r.push(at(i));
    const size_t full = r.heldBytes();
    size_t most = 0;
    for (int i = 200; i < 5000; ++i) {
      r.push(at(i));
      most = std::max(most, r.heldBytes());
    }
    EXPECT_LE(r.len(), 201u);
    // Held bytes follow the held rounds, not all rounds ever pushed.
    EXPECT_LT(most, full + full / 2);
    // Packed: the index slot and the encoding, not an object per round.
    EXPECT_LT(r.heldBytes(), r.len() * 100);
    const int first = 5000 - static_cast<int>(r.len());
    EXPECT_EQ(*r.oldestTime(), kJan1 + first * 1000);
    // Every reader, from any start, walks across the blocks left after the
    // oldest rounds went.
    std::vector<csample> want;
    for (int i = first; i < 5000; ++i) want.push_back(at(i));
    EXPECT_EQ(ViaForEach(r, INT64_MIN, INT64_MAX), want);
    for (int skip : {1, 17, 64, 150}) {
      const auto tail = std::vector<csample>(want.begin() + skip, want.end());
      EXPECT_EQ(ViaForEach(r, want[skip].t, INT64_MAX), tail) << skip;
      std::vector<csample> newest;
      r.forNewest(tail.size(), [&](const csample& cs) { newest.push_back(cs); });
      EXPECT_EQ(newest, tail) << skip;
      EXPECT_EQ(ViaForEach(r, want[skip].t, want[skip + 20].t),
                std::vector<csample>(want.begin() + skip, want.begin() + skip + 20))
          << skip;
      EXPECT_EQ(ViaWindow(r, want[skip].t, want[skip + 20].t),
                std::vector<csample>(want.begin() + skip, want.begin() + skip + 20))
          << skip;
      EXPECT_EQ(ViaWindow(r, want[skip].t, INT64_MAX), tail) << skip;
    }
    r.clear();
    EXPECT_EQ(r.heldBytes(), 0u);
    EXPECT_FALSE(r.oldestTime());
  }
}

TEST(RingPacking, DropFromKeepsTheOlderRoundsAndTheirTotals) {
  for (int64_t cut : {-1, 0, 1, 37, 137, 138, 200}) {
    SCOPED_TRACE(cut);
    ring r(1000, 0);
    std::vector<csample> want;
    for (int i = 0; i < 138; ++i) {
      csample cs = Round(kJan1 + i * 1000, 1 + i % 7, i % 5 == 0 ? 0 : 900);
      r.push(cs);
      if (i < cut) want.push_back(cs);
    }
    // The running totals start somewhere inside, as after a tick.
    (void)r.destIn(kJan1 + 20'000, kJan1 + 200'000);
    const size_t before = r.heldBytes();
    r.dropFrom(kJan1 + cut * 1000);
    EXPECT_EQ(ViaForEach(r, INT64_MIN, INT64_MAX), want);
    EXPECT_LE(r.heldBytes(), before);
    // New rounds go on after the kept ones.
    csample next = Round(kJan1 + 500'000, 4, 3000);
    r.push(next);
    want.push_back(next);
    EXPECT_EQ(ViaForEach(r, INT64_MIN, INT64_MAX), want);
    // A copy that runs over the dropped rounds' bytes still skips them.
    EXPECT_EQ(ViaWindow(r, INT64_MIN, INT64_MAX), want);
    for (int64_t from : {kJan1, kJan1 + 20'000, kJan1 + 90'000}) {
      hopTotals got = r.destIn(from, kJan1 + 600'000);
      hopTotals exp;
      for (const csample& cs : want) {
        const chop* h = cs.dstHop();
        if (cs.t < from || !h) continue;
        ++exp.count;
        if (h->lost()) {
          ++exp.lost;
        } else {
          ++exp.answered;
          exp.sumUs += h->rtt;
        }
        exp.curUs = h->lost() ? int64_t{-1} : int64_t{h->rtt};
      }
      EXPECT_EQ(got.count, exp.count) << from;
      EXPECT_EQ(got.lost, exp.lost) << from;
      EXPECT_EQ(got.sumUs, exp.sumUs) << from;
      EXPECT_EQ(got.curUs, exp.curUs) << from;
    }
  }
}

TEST(RingPacking, AWindowKeepsItsRoundsWhileTheRingMovesOn) {
  // Rounds that differ, so that a round read from the wrong place shows.
  auto at = [](int i) { return Round(kJan1 + i * 1000, 1 + i % 9, 1000 + static_cast<uint32_t>(i)); };
  ring r(300, 0);
  for (int i = 0; i < 700; ++i) r.push(at(i));
  // Ends inside a block, so the ring's next rounds land right after it.
  const int64_t newest = *r.newestTime();
  const ringWindow w = r.window(newest - 250'000, newest - 3'000);
  std::vector<csample> want;
  for (int i = 699 - 250; i < 699 - 3; ++i) want.push_back(at(i));
  // Every round it copied leaves the ring, and their blocks go.
  for (int i = 700; i < 1400; ++i) r.push(at(i));
  ASSERT_GT(*r.oldestTime(), newest);
  std::vector<csample> got;
  w.forEach([&](const csample& cs) { got.push_back(cs); });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.window(newest + 1, *r.oldestTime()).empty());
}

TEST(RingPacking, AFullMemoryOnlyRing) {
  ring r = ring::forStore(false);
  const int64_t step = 500;  // 100,000 rounds span under 14 hours
  const int total = kRingMemoryMaxN + 1234;
  for (int i = 0; i < total; ++i) r.push(Round(kJan1 + i * step, 5, 1000 + i % 300));
  ASSERT_EQ(r.len(), static_cast<size_t>(kRingMemoryMaxN));
  EXPECT_EQ(*r.oldestTime(), kJan1 + 1234 * step);
  EXPECT_EQ(*r.newestTime(), kJan1 + (total - 1) * step);
  // The rounds' bytes, not ~250 bytes of objects each.
  EXPECT_LT(r.heldBytes(), static_cast<size_t>(kRingMemoryMaxN) * 64);
  size_t n = 0;
  int64_t prev = INT64_MIN;
  bool ordered = true;
  r.forEach(INT64_MIN, INT64_MAX, [&](const csample& cs) {
    ordered = ordered && cs.t > prev;
    prev = cs.t;
    if (n % 9973 == 0) {
      const int i = static_cast<int>((cs.t - kJan1) / step);
      EXPECT_EQ(cs, Round(kJan1 + i * step, 5, 1000 + i % 300)) << i;
    }
    ++n;
  });
  EXPECT_EQ(n, static_cast<size_t>(kRingMemoryMaxN));
  EXPECT_TRUE(ordered);
  const int64_t mid = kJan1 + 60'000 * step;
  EXPECT_EQ(ViaWindow(r, mid, mid + 3 * step).size(), 3u);
}

}  // namespace
}  // namespace tarnd::core
