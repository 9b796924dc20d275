// The change detector's rules over sequences of routes: load balancing and
// silent hops are no change, a new address or one back after the window is.
#include "core/rounds/change_detector.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarnd::core {
namespace {

// A route from hop texts, "" for a silent hop; ids follow the signature.
class Routes {
 public:
  routeRef operator()(std::vector<std::string> hops) {
    route r;
    for (const std::string& h : hops) r.ips.push_back(h.empty() ? IpAddr() : *IpAddr::Parse(h));
    r.dst = *IpAddr::Parse("192.0.2.1");
    r.ips.push_back(r.dst);
    r.dstTTL = static_cast<int>(r.ips.size());
    return table_.intern(std::move(r), 0).r;
  }

 private:
  routeTable table_;
};

std::vector<int> ChangedTTLs(changeDetector& d, const routeRef& r) {
  std::optional<changeDetector::change> c = d.observe(r);
  return c ? c->ttls : std::vector<int>{};
}

TEST(ChangeDetector, FlagsOnlyAddressesNotSeenAtTheirTTLWithinTheWindow) {
  Routes route;
  changeDetector d;
  routeRef a = route({"10.0.0.1", "10.0.1.1", "10.0.2.1"});
  routeRef b = route({"10.0.0.1", "10.0.1.2", "10.0.2.1"});  // balanced at TTL 2
  EXPECT_EQ(ChangedTTLs(d, a), std::vector<int>{});
  EXPECT_EQ(ChangedTTLs(d, b), std::vector<int>{2});  // new at TTL 2
  // Alternating between the two is load balancing, not a change.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(ChangedTTLs(d, i % 2 ? b : a), std::vector<int>{}) << i;
  }
  // A silent hop is no change, and the address last seen at a TTL stays
  // its reference however long the hop is silent.
  routeRef silent = route({"10.0.0.1", "", "10.0.2.1"});
  for (uint64_t i = 0; i < 2 * changeDetector::kWindow + 1; ++i) {
    EXPECT_EQ(ChangedTTLs(d, silent), std::vector<int>{}) << i;
  }
  EXPECT_EQ(ChangedTTLs(d, b), std::vector<int>{});
  routeRef c = route({"10.0.0.1", "10.0.1.3", "10.0.2.1"});
  EXPECT_EQ(ChangedTTLs(d, c), std::vector<int>{2});
  // 10.0.1.1 was last seen at TTL 2 more than a window ago.
  EXPECT_EQ(ChangedTTLs(d, a), std::vector<int>{2});
}

TEST(ChangeDetector, SameAddressAtAnotherTTLIsNew) {
  Routes route;
  changeDetector d;
  ChangedTTLs(d, route({"10.0.0.1", "10.0.1.1"}));
  EXPECT_EQ(ChangedTTLs(d, route({"10.0.1.1", "10.0.0.1"})), (std::vector<int>{1, 2}));
  EXPECT_TRUE(d.seenRecently(*IpAddr::Parse("10.0.1.1")));
  EXPECT_FALSE(d.seenRecently(*IpAddr::Parse("10.9.9.9")));
}

// The rules as first written, with a map of addresses per TTL: the compact
// layout must decide exactly as this does.
class referenceDetector {
 public:
  std::vector<int> observe(const routeRef& r) {
    ++n_;
    std::vector<int> changed;
    if (prev_ && r && prev_->id != r->id) {
      for (size_t i = 0; i < r->ips.size(); ++i) {
        const IpAddr& now = r->ips[i];
        if (!now.valid() || i >= last_.size() || !last_[i].valid() || now == last_[i]) continue;
        auto seen = recent_[i].find(now);
        if (seen != recent_[i].end() && n_ - seen->second <= changeDetector::kWindow) continue;
        changed.push_back(static_cast<int>(i + 1));
      }
    }
    if (r) {
      if (last_.size() < r->ips.size()) {
        last_.resize(r->ips.size());
        recent_.resize(r->ips.size());
      }
      for (size_t i = 0; i < r->ips.size(); ++i) {
        if (!r->ips[i].valid()) continue;
        recent_[i][r->ips[i]] = n_;
        last_[i] = r->ips[i];
      }
    }
    if (n_ % changeDetector::kWindow == 0) {
      for (auto& m : recent_) {
        std::erase_if(m, [&](const auto& kv) { return n_ - kv.second > changeDetector::kWindow; });
      }
    }
    prev_ = r;
    return changed;
  }
  bool seenRecently(const IpAddr& ip) const {
    for (const auto& m : recent_) {
      auto it = m.find(ip);
      if (it != m.end() && n_ - it->second < changeDetector::kWindow) return true;
    }
    return false;
  }

 private:
  routeRef prev_;
  std::vector<IpAddr> last_;
  std::vector<std::map<IpAddr, uint64_t>> recent_;
  uint64_t n_ = 0;
};

TEST(ChangeDetector, DecidesAsTheReferenceOverRandomPaths) {
  std::mt19937 rng(7);
  const std::vector<std::string> pool = {"", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  for (int run = 0; run < 20; ++run) {
    Routes route;
    changeDetector d;
    referenceDetector ref;
    std::vector<std::string> hops(1 + rng() % 6, "10.0.0.1");
    for (int i = 0; i < 400; ++i) {
      // Mostly the same path; now and then a hop moves, the path grows or
      // shrinks, or a round has no route.
      if (rng() % 3 == 0) hops[rng() % hops.size()] = pool[rng() % pool.size()];
      if (rng() % 20 == 0) hops.resize(1 + rng() % 6, pool[rng() % pool.size()]);
      routeRef r = rng() % 25 == 0 ? nullptr : route(hops);
      ASSERT_EQ(ChangedTTLs(d, r), ref.observe(r)) << "run " << run << " round " << i;
      for (const std::string& ip : pool) {
        if (ip.empty()) continue;
        IpAddr a = *IpAddr::Parse(ip);
        ASSERT_EQ(d.seenRecently(a), ref.seenRecently(a)) << ip << " run " << run << " round " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarnd::core
