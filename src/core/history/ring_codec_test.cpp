// The ring's dense form against the day files' form: streams of real and
// random rounds read back from every reader of the ring exactly as
// decodeSample(encodeSample(round)) gives them, across blocks, drops, a
// clock that goes back and clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "core/history/ring.h"
#include "core/history/sample_codec.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;

// What the day files give back for cs.
csample Stored(const csample& cs) {
  std::vector<uint8_t> enc;
  encodeSample(enc, cs, cs.t);
  Expected<csample> got = decodeSample(enc, cs.t);
  EXPECT_TRUE(got.has_value());
  return *got;
}

// Random rounds, each a mutation of the one before so that every field is
// seen both unchanged and changed, with values at their extremes.
class RoundMaker {
 public:
  explicit RoundMaker(uint32_t seed) : rng_(seed) { prev_.t = kJan1; }

  csample next() {
    csample cs = prev_;
    cs.t += step();
    if (chance(8)) cs.route = chance(4) ? 0 : static_cast<int32_t>(rng_());
    if (chance(20)) cs.fl = static_cast<uint8_t>(rng_());
    if (chance(10)) cs.hops = hopList(chance(30) ? 300 : 1 + pick(40));
    if (chance(25)) cs.direct = chance(3) ? std::vector<chop>{} : hopList(1 + pick(4));
    for (chop& h : cs.hops) mutate(h);
    for (chop& h : cs.direct) mutate(h);
    if (chance(12)) addresses(cs);
    if (chance(12)) labels(cs);
    prev_ = cs;
    return cs;
  }

 private:
  bool chance(uint32_t oneIn) { return rng_() % oneIn == 0; }
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  int64_t step() {
    switch (pick(10)) {
      case 0: return 0;
      case 1: return static_cast<int64_t>(pick(100'000'000));
      case 2: return 2500 + static_cast<int64_t>(pick(21)) - 10;
      default: return 2500;
    }
  }
  uint32_t rtt() {
    switch (pick(6)) {
      case 0: return 0xFFFF'FFFFu;
      case 1: return 1;
      case 2: return static_cast<uint32_t>(rng_());
      default: return 800 + pick(30'000);
    }
  }
  std::vector<chop> hopList(uint32_t n) {
    std::vector<chop> out;
    uint32_t ttl = pick(3);
    for (uint32_t i = 0; i < n && ttl < 255; ++i) {
      ttl += 1 + (chance(8) ? pick(5) : 0);
      if (ttl > 255) break;
      const uint8_t t8 = static_cast<uint8_t>(ttl);
      out.push_back(chop{.ttl = t8, .fl = 0, .kind = 1, .code = 0, .rtt = rtt()});
    }
    if (!out.empty()) out.back().fl |= kHopDst;
    return out;
  }
  void mutate(chop& h) {
    if (chance(15)) h.fl = static_cast<uint8_t>(rng_());  // any bits, lost and MPLS among them
    if (chance(30)) h.kind = static_cast<uint8_t>(rng_());
    if (chance(30)) h.code = static_cast<uint8_t>(rng_());
    if (chance(3)) h.rtt = rtt();
    else if (chance(2)) h.rtt += pick(200);
  }
  void addresses(csample& cs) {
    cs.ips.clear();
    for (uint32_t i = pick(5); i > 0; --i) {
      const uint8_t key = static_cast<uint8_t>(rng_());
      std::array<uint8_t, 16> b{};
      for (uint8_t& x : b) x = static_cast<uint8_t>(rng_());
      switch (pick(3)) {
        case 0: cs.ips[key] = IpAddr::V4({b[0], b[1], b[2], b[3]}); break;
        case 1: cs.ips[key] = IpAddr::V6(b); break;
        default: cs.ips[key] = IpAddr(); break;  // invalid: not stored
      }
    }
  }
  void labels(csample& cs) {
    cs.mpls.clear();
    for (uint32_t i = pick(4); i > 0; --i) {
      // Often a ttl of a hop, not always one flagged MPLS.
      const uint32_t n = static_cast<uint32_t>(cs.hops.size());
      const uint8_t ttl = n > 0 && chance(2) ? cs.hops[pick(n)].ttl : static_cast<uint8_t>(rng_());
      std::vector<uint32_t>& ls = cs.mpls[ttl];
      for (uint32_t k = pick(20); k > 0; --k) {
        ls.push_back(chance(4) ? 0xFFFF'FFFFu : pick(1 << 20));
      }
    }
  }

  std::mt19937 rng_;
  csample prev_;
};

// Real rounds: a 6-hop path as the benchmarks model it, with its losses.
struct RealRounds {
  std::mt19937 rng{7};
  int64_t t = kJan1;
  csample next() {
    t += 2500;
    return RandomRound(t, 6, rng);
  }
};

hopTotals DestTotals(const std::deque<csample>& rounds, int64_t from) {
  hopTotals out;
  for (const csample& cs : rounds) {
    const chop* h = cs.dstHop();
    if (cs.t < from || h == nullptr) continue;
    ++out.count;
    if (h->lost()) {
      ++out.lost;
    } else {
      ++out.answered;
      out.sumUs += h->rtt;
    }
    out.curUs = h->lost() ? int64_t{-1} : int64_t{h->rtt};
  }
  return out;
}

// Every reader of r against `want`, the rounds it should hold.
void ExpectHolds(const ring& r, const std::deque<csample>& want, std::mt19937& rng) {
  ASSERT_EQ(r.len(), want.size());
  if (want.empty()) return;
  EXPECT_EQ(*r.oldestTime(), want.front().t);
  EXPECT_EQ(*r.newestTime(), want.back().t);
  size_t i = 0;
  r.forEach(INT64_MIN, INT64_MAX, [&](const csample& cs) {
    ASSERT_LT(i, want.size());
    EXPECT_EQ(cs, want[i]) << "forEach #" << i;
    ++i;
  });
  EXPECT_EQ(i, want.size());
  const ringWindow w = r.window(INT64_MIN, INT64_MAX);
  ASSERT_EQ(w.size(), want.size());
  i = 0;
  w.forEach([&](const csample& cs) {
    EXPECT_EQ(w.timeAt(i), want[i].t);
    EXPECT_EQ(cs, want[i]) << "window #" << i;
    ++i;
  });
  for (int k = 0; k < 8; ++k) {
    const size_t at = rng() % want.size();
    csample cs = want[(at + 1) % want.size()];  // storage full of another round
    w.decodeAt(at, cs);
    EXPECT_EQ(cs, want[at]) << "decodeAt " << at;
    const size_t n = 1 + rng() % want.size();
    size_t j = want.size() - n;
    r.forNewest(n, [&](const csample& got) { EXPECT_EQ(got, want[j++]) << "forNewest " << n; });
    EXPECT_EQ(j, want.size());
  }
}

TEST(RingCodec, RealAndRandomRoundsReadBackAsTheDayFilesGiveThem) {
  struct Case {
    std::string name;
    int maxN;
    int rounds;
    bool real;
  };
  for (const Case& c : std::vector<Case>{{"real, overwritten", 1000, 2500, true},
                                         {"random, overwritten", 97, 1500, false},
                                         {"random, a block and a bit", 33, 400, false},
                                         {"random, one round", 1, 50, false}}) {
    SCOPED_TRACE(c.name);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      RoundMaker random(seed);
      RealRounds real;
      ring r(c.maxN, 0);
      std::deque<csample> want;
      for (int i = 0; i < c.rounds; ++i) {
        const csample cs = c.real ? real.next() : random.next();
        r.push(cs);
        want.push_back(Stored(cs));
        if (want.size() > static_cast<size_t>(c.maxN)) want.pop_front();
        if (i % 97 == 0 || i + 1 == c.rounds) {
          ExpectHolds(r, want, rng);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(RingCodec, DestinationTotalsFollowEveryChange) {
  // Windows that slide, jump back, and a clock that goes back, against the
  // totals counted from the rounds themselves.
  std::mt19937 rng(5);
  RoundMaker random(5);
  ring r(300, 0);
  std::deque<csample> want;
  for (int i = 0; i < 2000; ++i) {
    csample cs = random.next();
    r.push(cs);
    want.push_back(Stored(cs));
    if (want.size() > 300) want.pop_front();
    if (i % 50 == 49) {
      // Back to about the middle: the newer rounds go, new ones follow.
      const int64_t cut = want[want.size() / 2].t;
      r.dropFrom(cut);
      while (!want.empty() && want.back().t >= cut) want.pop_back();
      ASSERT_EQ(r.len(), want.size());
    }
    if (want.empty()) continue;
    // Mostly a window that slides with the rounds, at times one anywhere.
    const size_t at = (i % 7 == 0) ? rng() % want.size()
                                   : want.size() - std::min<size_t>(want.size(), 120);
    const int64_t from = want[at].t;
    const hopTotals got = r.destIn(from, INT64_MAX);
    const hopTotals exp = DestTotals(want, from);
    ASSERT_EQ(got.count, exp.count) << i;
    ASSERT_EQ(got.lost, exp.lost) << i;
    ASSERT_EQ(got.answered, exp.answered) << i;
    ASSERT_EQ(got.sumUs, exp.sumUs) << i;
    ASSERT_EQ(got.curUs, exp.curUs) << i;
  }
  ExpectHolds(r, want, rng);
  r.clear();
  EXPECT_EQ(r.destIn(INT64_MIN, INT64_MAX).count, 0);
}

TEST(RingCodec, ADenseFormForRoundsThatChangeLittle) {
  // A 6-hop path at 2.5 s, whose rtts move within 3 ms: a quarter of the
  // day files' bytes and index.
  ring r = ring::forStore(true);
  RealRounds real;
  for (int i = 0; i < 2880; ++i) r.push(real.next());
  EXPECT_LE(r.heldBytes(), 2880u * 24);
}

}  // namespace
}  // namespace tarnd::core
