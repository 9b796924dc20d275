// Builders shared by the diagnosis tests and benchmarks: rounds of a
// synthetic path and a target whose history is written through the real
// store and rollup aggregator.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnosis/diagnose.h"
#include "core/diagnosis/export_data.h"
#include "core/history/aggregator.h"
#include "core/history/tsnap.h"
#include "core/history/tstore.h"

namespace tarnd::core::testing {

// The route every synthetic round follows: hops 10.66.0.1 … 10.66.0.(n−1),
// the destination 10.66.0.n at TTL n.
inline route PathRoute(int hops, int32_t id = 1) {
  route r;
  r.id = id;
  r.dstTTL = hops;
  for (int i = 1; i <= hops; ++i) {
    r.ips.push_back(IpAddr::V4({10, 66, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  }
  r.dst = r.ips.back();
  return r;
}

// One round at t over `hops` TTLs, the last the destination. rtt(ttl)
// gives the RTT in µs, 0 for a lost probe.
inline csample PathRound(int64_t t, int hops, const std::function<uint32_t(int)>& rtt,
                         int32_t route = 1) {
  csample cs;
  cs.t = t;
  cs.route = route;
  cs.hops.reserve(static_cast<size_t>(hops));
  for (int i = 1; i <= hops; ++i) {
    chop h;
    h.ttl = static_cast<uint8_t>(i);
    uint32_t v = rtt(i);
    h.kind = i == hops ? 2 : 1;
    if (v == 0) {
      h.fl = kHopLost;
    } else {
      h.rtt = v;
    }
    if (i == hops) h.fl |= kHopDst;
    cs.hops.push_back(h);
  }
  return cs;
}

// A target with a store on disk: rounds go to the raw files and through the
// aggregator into the rollup files, as the engine records them. Snapshots
// have an empty ring, so every round is read back from the files.
class StoredTarget {
 public:
  StoredTarget(std::string dir, int hops, int64_t intervalMs) : hops_(hops) {
    store_ = std::shared_ptr<tstore>(std::move(*openTStore(std::move(dir))));
    routes_[1] = PathRoute(hops);
    t_.ID = "t000000000001";
    t_.Address = "example.test";
    t_.IntervalMs = intervalMs;
    cfg_.Protocol = "icmp";
  }

  void Record(const csample& cs) {
    store_->appendSample(cs);
    agg_.add(cs, [&](const aggRecord& rec) { store_->appendAgg(rec); });
  }
  // Rounds every interval over [from, to) with rtt(t, ttl) in µs.
  void RecordEvery(int64_t from, int64_t to,
                   const std::function<uint32_t(int64_t, int)>& rtt) {
    for (int64_t t = from; t < to; t += t_.IntervalMs) {
      Record(PathRound(t, hops_, [&](int ttl) { return rtt(t, ttl); }));
    }
  }
  // Writes the finished rollup buckets up to `sec` (Unix s).
  void Flush(int64_t sec) {
    agg_.flush(sec, [&](const aggRecord& rec) { store_->appendAgg(rec); });
  }

  std::shared_ptr<const tsnap> Snap(int64_t nowMs) const {
    auto s = std::make_shared<tsnap>();
    s->t = t_;
    s->cfg = cfg_;
    s->dst = routes_.at(1).dst;
    s->store = store_;
    const auto* routes = &routes_;
    s->routes = [routes](int32_t id) -> const route* {
      auto it = routes->find(id);
      return it == routes->end() ? nullptr : &it->second;
    };
    for (int l = 0; l < kAggLevels; ++l) s->partial[l] = agg_.partial(l);
    s->nowMs = nowMs;
    return s;
  }

  // The diagnosis input over a loaded window.
  diagInput Input(const exportData& d) const {
    diagInput in;
    in.target = d.snap->t;
    in.cfg = d.snap->cfg;
    in.dst = d.snap->dst;
    in.rounds = d.rounds;
    in.routes = d.snap->routes;
    in.from = d.from;
    in.to = d.to;
    in.parts = d.parts;
    in.keptFrom = d.keptFrom;
    in.capped = d.capped;
    return in;
  }

  tstore& store() { return *store_; }
  model::Target& target() { return t_; }

 private:
  int hops_;
  std::shared_ptr<tstore> store_;
  aggregator agg_;
  std::map<int32_t, route> routes_;
  model::Target t_;
  model::Config cfg_;
};

}  // namespace tarnd::core::testing
