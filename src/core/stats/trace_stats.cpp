/*
 * Turns recorded probe rounds into per-hop statistics rows. Answered entries get an address from
 * AddressOf, and each entry's time or loss goes into an accumulator: one per TTL, a separate one
 * per TTL for direct pings, and one for the destination. traceAcc also tracks where the
 * destination sits and how deep each full round got, which hops() needs to size the table and mark
 * expired rows. destAcc and hopStats gather a single row without building the table.
 */
#include "core/stats/trace_stats.h"

#include <algorithm>
#include <limits>


namespace tarnd::core {
namespace {

// Covers TTLs 0 to 255, so slot() can index by an entry's TTL unchecked.
constexpr size_t kTtls = 256;
// Must equal the initial value of ttlSlot::lastAnswered, because hops() compares the two to find
// hops that never answered.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

const IpAddr* Present(const IpAddr& a) { return a.valid() ? &a : nullptr; }

// ipOf's body, inlined into the loops that call it once per probe.
[[gnu::always_inline]] inline const IpAddr* AddressOf(const csample& round, const chop& entry,
                                                      const route* rt, bool direct) {
  if (direct) {
    auto it = round.ips.find(static_cast<uint8_t>(entry.ttl | kDirectIpKey));
    return it != round.ips.end() ? Present(it->second) : nullptr;
  }
  // An address recorded with the round overrides the route's; an invalid one counts as absent and
  // falls through.
  if (!round.ips.empty()) {
    auto it = round.ips.find(entry.ttl);
    if (it != round.ips.end() && it->second.valid()) return &it->second;
  }
  if (rt == nullptr) return nullptr;
  // TTL 1 is index 0, so a route of three addresses serves TTLs 1 to 3, while TTL 0 or 4 gives
  // none.
  const IpAddr* at_ttl = entry.ttl >= 1 && static_cast<size_t>(entry.ttl) <= rt->ips.size()
                             ? Present(rt->ips[entry.ttl - 1])
                             : nullptr;
  if (!entry.dst()) return at_ttl;
  if (round.finalOnly()) return Present(rt->dst);
  return at_ttl != nullptr ? at_ttl : Present(rt->dst);
}

}  // namespace

const IpAddr* ipOf(const csample& round, const chop& entry, const route* rt, bool direct) {
  return AddressOf(round, entry, rt, direct);
}

std::vector<model::Hop> computeTrace(std::span<const csample> rounds, const RouteLookup& routes,
                                     const TraceOptions& opts) {
  traceAcc a(routes, opts, rounds.size());
  for (const csample& s : rounds) a.add(s);
  return a.hops();
}

traceAcc::traceAcc(const RouteLookup& routes, const TraceOptions& opts, size_t expectRounds)
    : routes_(routes), opts_(opts), expect_(expectRounds), slots_(kTtls), direct_(kTtls) {
  full_.reserve(expectRounds);
}

traceAcc::ttlSlot& traceAcc::slot(std::vector<ttlSlot>& v, int ttl, size_t expect) {
  ttlSlot& s = v[static_cast<size_t>(ttl)];
  if (!s.used) {
    s.used = true;
    s.a.vals.reserve(expect);
  }
  return s;
}

void traceAcc::add(const csample& s) {
  if (rounds_++ == 0) first_ = s.t;
  newest_ = s.t;
  newestRoute_ = s.route;
  const route* rt = routes_.get(s.route);
  const bool isFull = !s.finalOnly();
  int deepest = 0;
  for (const chop& h : s.hops) {
    const bool lost = h.lost();
    const IpAddr* ip = lost ? nullptr : AddressOf(s, h, rt, false);
    const uint32_t rtt = h.rtt;
    if (h.dst()) {
      // Final-only rounds count here too, as does each destination entry of a round that holds
      // several.
      dest_.addMicros(lost, ip, rtt);
      if (isFull) {
        if (!lost) {
          // An answer replaces the destination TTL even when it is shallower, and forgets earlier
          // losses. Answers at 4 and then 2 give 2; a later loss at 4 makes hops() use 4 again.
          e_ = h.ttl;
          g_ = 0;
        } else {
          g_ = std::max(g_, static_cast<int>(h.ttl));
        }
      }
      // A copy: the round may be gone (or reused) before hops().
      if (ip != nullptr) newestDstAddr_ = *ip;
    }
    if (isFull && h.ttl > 0) {
      ttlSlot& ts = slot(slots_, h.ttl, expect_);
      ts.a.addMicros(lost, ip, rtt);
      if (!lost) {
        ts.lastAnswered = s.t;
        deepest = std::max(deepest, static_cast<int>(h.ttl));
      }
    }
  }
  if (isFull) {
    f_ = std::max(f_, deepest);
    // Stored even when nothing answered (depth 0), in the order of add(), which the backward walk
    // in hops() relies on.
    full_.emplace_back(s.t, deepest);
  }
  for (const chop& h : s.direct) {
    const bool lost = h.lost();
    slot(direct_, h.ttl, 0).a.addMicros(lost, lost ? nullptr : AddressOf(s, h, rt, true), h.rtt);
  }
}

std::vector<model::Hop> traceAcc::hops() {
  std::vector<model::Hop> out;
  if (rounds_ == 0) return out;
  const route* newestRoute = routes_.get(newestRoute_);
  int D = std::max(e_, g_);
  if (D == 0 && newestRoute != nullptr) D = newestRoute->dstTTL;
  // With no destination TTL from entries or route, the destination goes one behind the deepest
  // answer: answers up to TTL 3 give row 4. Without full rounds there are no hop rows.
  const int rows = D != 0 ? D : (!full_.empty() ? f_ + 1 : 0);

  if (!opts_.finalOnly && !full_.empty()) {
    for (int ttl = 1; ttl < rows && static_cast<size_t>(ttl) < slots_.size(); ++ttl) {
      ttlSlot& ts = slots_[static_cast<size_t>(ttl)];
      if (!ts.used) continue;
      model::Hop h = ts.a.hop(ttl);
      if (opts_.expire) {
        // A hop that never answered is measured from the first round, so it can expire as well.
        const int64_t silentSince = ts.lastAnswered != kNever ? ts.lastAnswered : first_;
        if (newest_ - silentSince >= opts_.expireAgeMs) {
          // Full rounds after the last answer in which a deeper TTL answered.
          int64_t outrun = 0;
          // Walks back from the newest round and stops at the hop's last answer. With answers
          // every 2.5 s until 57.5 s and rounds until 597.5 s, it visits 216 rounds.
          for (auto it = full_.rbegin(); it != full_.rend() && it->first > ts.lastAnswered; ++it) {
            if (it->second > ttl) ++outrun;
          }
          h.Expired = outrun >= opts_.expireRounds;
        }
      }
      if (static_cast<size_t>(ttl) < direct_.size() && direct_[static_cast<size_t>(ttl)].used) {
        h.Direct = direct_[static_cast<size_t>(ttl)].a.hop(ttl);
      }
      out.push_back(std::move(h));
    }
  }

  model::Hop d = dest_.hop(rows != 0 ? rows : D);
  d.Dst = true;
  if (d.IP.empty()) {
    if (newestDstAddr_.valid()) {
      d.IP = newestDstAddr_.ToString();
    } else if (newestRoute != nullptr && newestRoute->dst.valid()) {
      d.IP = newestRoute->dst.ToString();
    }
  }
  // A destination row that counted nothing is kept only to close a table that has hop rows.
  if (d.Count > 0 || !out.empty()) out.push_back(std::move(d));
  return out;
}

destAcc::destAcc(const RouteLookup& routes, size_t expectRounds) : routes_(routes) {
  a_.vals.reserve(expectRounds);
}

void destAcc::add(const csample& s) {
  const chop* h = s.dstHop();
  if (h == nullptr) return;
  const bool lost = h->lost();
  a_.addMicros(lost, lost ? nullptr : AddressOf(s, *h, routes_.get(s.route), false), h->rtt);
  // The newest full round with a destination entry sets the TTL, even if that entry was lost;
  // final-only rounds leave it alone.
  if (!s.finalOnly()) ttl_ = h->ttl;
}

model::Hop destAcc::hop() {
  model::Hop out = a_.hop(ttl_);
  out.Dst = true;
  return out;
}

model::Hop destStats(std::span<const csample> rounds, const RouteLookup& routes) {
  destAcc a(routes, rounds.size());
  for (const csample& s : rounds) a.add(s);
  return a.hop();
}

model::Hop hopStats(std::span<const csample> rounds, const RouteLookup& routes, int ttl) {
  if (ttl == 0) return destStats(rounds, routes);
  routeMemo memo(routes);
  acc a;
  a.vals.reserve(rounds.size());
  for (const csample& s : rounds) {
    if (s.finalOnly()) continue;
    const chop* h = s.hop(ttl);
    // A round that did not probe this TTL is left out rather than counted as a loss.
    if (h == nullptr) continue;
    const bool lost = h->lost();
    a.addMicros(lost, lost ? nullptr : AddressOf(s, *h, memo.get(s.route), false), h->rtt);
  }
  return a.hop(ttl);
}

}  // namespace tarnd::core
