// Evaluation of one alert on one target after a recorded round: which
// instances exist (the target, or hops selected by the mask), the series
// of round-trip times each one watches, and the conditions over them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/alerts/alert_engine.h"
#include "core/alerts/definition.h"
#include "core/alerts/ip_mask.h"
#include "core/rounds/recorder.h"
#include "core/stats/hop_acc.h"
#include "core/stats/quality.h"
#include "core/stats/trace_stats.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

using namespace model;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Stands for a lost round in a series. A comparison with NaN is false, so v > limit alone would
// miss losses and the counts below test isnan as well.
constexpr double kLost = std::numeric_limits<double>::quiet_NaN();
// The rounds the "unreachable" statistics look at.
constexpr size_t kUnreachableRounds = 240;
// The description of a hop instance whose address left the route.
constexpr std::string_view kHopGone = "the hop is no longer in the route";

// rtt is kept in microseconds: 200040 becomes 200.04 ms.
double Ms(const chop& h) { return h.lost() ? kLost : h.rtt / 1000.0; }

// RTTs in ms (NaN: lost) of rounds, for the destination or for the hop
// whose address is `ip` at whatever TTL it answers; fed one round at a time.
class seriesOf {
 public:
  // A null ip selects the destination. The arguments are kept by reference and by pointer, so the
  // route table and the address must outlive the series.
  seriesOf(const routeTable& routes, const IpAddr* ip) : routes_(routes), ip_(ip) {}

  // The round's value, or nullopt when it has none for this series.
  std::optional<double> of(const csample& cs) {
    if (!ip_) {
      for (auto it = cs.hops.rbegin(); it != cs.hops.rend(); ++it) {
        if (it->dst()) return Ms(*it);
      }
      return std::nullopt;
    }
    // No value is not the same as a loss: a round that says nothing about this hop is left out of
    // its series instead of counting as NaN.
    if (cs.finalOnly() || cs.route == 0) return std::nullopt;
    // The last route is kept, so a run of rounds on one route costs a single lookup.
    if (cs.route != cachedID_) {
      cached_ = routes_.get(cs.route);
      cachedID_ = cs.route;
    }
    if (!cached_) return std::nullopt;
    for (const chop& h : cs.hops) {
      const IpAddr* a = ipOf(cs, h, cached_.get(), false);
      if (a && *a == *ip_) return Ms(h);
    }
    return std::nullopt;
  }

 private:
  const routeTable& routes_;
  const IpAddr* ip_;
  int32_t cachedID_ = -1;
  routeRef cached_;
};

Hop statsOfSeries(const std::vector<double>& values, int ttl) {
  acc a;
  // A lost round is passed as a flag with 0 in place of its value, so that NaN does not enter the
  // statistics.
  for (double v : values) a.add(std::isnan(v), nullptr, std::isnan(v) ? 0 : v);
  return a.hop(ttl);
}

}  // namespace

std::vector<std::pair<WallTime, double>> recentSeries(const targetRT& rt, const IpAddr* ip, size_t n) {
  seriesOf series(*rt.sched.track.routes, ip);
  std::vector<std::pair<WallTime, double>> out;
  // n limits the rounds visited, not the values returned; rounds without a value for this series
  // make the result shorter.
  rt.recent.forNewest(n, [&](const csample& cs) {
    if (std::optional<double> v = series.of(cs)) out.emplace_back(cs.time(), *v);
  });
  return out;
}

namespace {

// What the evaluations after one round of one target share: per window
// the destination's series and every hop address's series, built in one
// pass over the window's rounds, read where the ring holds them.
struct roundCache {
  struct windowSeries {
    std::vector<double> dest;
    std::unordered_map<IpAddr, std::vector<double>> hops;
  };

  roundCache(targetRT& t, WallTime n) : rt(t), now(n), nowMs(UnixMillis(n)) {}

  // Builds a window on first use and hands out the kept one afterwards, so two alerts over 600 s
  // on one target, or one alert on ten hops, cost one pass. References stay good while more
  // windows are added because std::map does not move its elements.
  const windowSeries& window(int64_t seconds) {
    auto [it, fresh] = windows.try_emplace(seconds);
    if (fresh) build(it->second, nowMs - seconds * 1000);
    return it->second;
  }

  targetRT& rt;
  WallTime now;
  int64_t nowMs;

 private:
  void build(windowSeries& w, int64_t fromMs) {
    const routeTable& routes = *rt.sched.track.routes;
    int32_t cachedID = -1;
    routeRef cached;
    std::vector<const IpAddr*> seen;
    rt.recent.forEach(fromMs, INT64_MAX, [&](const csample& cs) {
      // The destination is taken before the route checks, so a round without a usable route still
      // counts for it.
      for (auto h = cs.hops.rbegin(); h != cs.hops.rend(); ++h) {
        if (h->dst()) {
          w.dest.push_back(Ms(*h));
          break;
        }
      }
      if (cs.finalOnly() || cs.route == 0) return;
      if (cs.route != cachedID) {
        cached = routes.get(cs.route);
        cachedID = cs.route;
      }
      if (!cached) return;
      // A hop's series takes the first entry its address answered in.
      seen.clear();
      for (const chop& h : cs.hops) {
        const IpAddr* a = ipOf(cs, h, cached.get(), false);
        // One address can answer at several TTLs in a round; without this check that round would
        // weigh more than once in its series.
        if (!a || std::any_of(seen.begin(), seen.end(), [&](const IpAddr* x) { return *x == *a; })) {
          continue;
        }
        seen.push_back(a);
        w.hops[*a].push_back(Ms(h));
      }
    });
  }

  std::map<int64_t, windowSeries> windows;
};

// The condition of `a` on instance `inst` over the rounds of `cache`.
evalResult EvaluateIn(roundCache& cache, const Alert& a, const alertInst& inst, const alertEnv& env_) {
  evalResult res;
  targetRT& rt = cache.rt;
  const WallTime now = cache.now;
  const std::string_view c = a.Condition;
  const int64_t nowMs = cache.nowMs;
  const routeTable& routes = *rt.sched.track.routes;
  const IpAddr* hop = inst.key.hop.empty() ? nullptr : &inst.hopIP;
  const int ttl = inst.key.hop.empty() ? 0 : inst.hopTTL;

  // Only windowed conditions read Seconds as a window (at most 2 hours).
  const int64_t winSec = isWindowCondition(c) ? std::clamp<int64_t>(a.Seconds, 0, kMaxAlertWindow) : 0;

  // The note for windows longer than the ring holds at this interval.
  std::string suffix;
  const size_t ringMax = rt.store && rt.store->persistent() ? kRingPersistentMaxN : kRingMemoryMaxN;
  const std::optional<int64_t> oldest = rt.recent.oldestTime();
  // The note appears when the ring is full and its oldest round is younger than the window start:
  // with a 7200 s window and rounds covering 4800 s, the text names the 4800 s.
  if (rt.recent.len() >= ringMax && oldest && *oldest > nowMs - winSec * 1000) {
    suffix = fmt::format(" (only the last {} are kept in memory at this interval)",
                         humanDuration(milliseconds(*rt.recent.newestTime() - *oldest)));
  }
  const std::string window = humanDuration(seconds(winSec));

  if (c == kCondLatencyTime || c == kCondMOS || c == kCondJitter || c == kCondQuality) {
    static const std::vector<double> kNone;
    const roundCache::windowSeries& w = cache.window(winSec);
    auto found = hop ? w.hops.find(*hop) : w.hops.end();
    // An address without a round in this window maps to the shared empty vector, so the reference
    // stays valid and the empty case below handles it.
    const std::vector<double>& s = !hop ? w.dest : found != w.hops.end() ? found->second : kNone;
    res.stats = statsOfSeries(s, ttl);
    if (s.empty()) {
      res.desc = "no rounds yet";
      return res;
    }
    const int64_t n = static_cast<int64_t>(s.size());
    if (c == kCondLatencyTime) {
      const int64_t bad = std::count_if(s.begin(), s.end(),
                                        [&](double v) { return std::isnan(v) || v > a.OverMs; });
      const double p = static_cast<double>(bad) / static_cast<double>(n) * 100;
      // The limit itself does not count: 4 bad rounds of 8 give 50%, which is not above a limit of
      // 50, while 4 of 7 give 57% and hold.
      res.holds = p > a.Percent;
      res.failed = bad;
      res.desc = fmt::format("{} of the last {} over {} or lost (limit {})", fmtPct(p), window,
                             fmtMs(a.OverMs), fmtPct(a.Percent)) +
                 suffix;
    } else if (c == kCondMOS) {
      // Lost rounds count towards MinSamples, since they are part of the series.
      if (n < a.MinSamples) {
        res.desc = fmt::format("waiting for {} rounds", a.MinSamples);
        return res;
      }
      res.holds = res.stats.MOS < a.Value;
      res.failed = n;
      res.desc = fmt::format("MOS {:.2f} (limit {:.2f})", res.stats.MOS, a.Value) + suffix;
    } else if (c == kCondJitter) {
      if (n < 2) {
        res.desc = "no rounds yet";
        return res;
      }
      res.holds = res.stats.Jitter > a.Value;
      res.failed = n;
      res.desc = fmt::format("jitter {} (limit {})", fmtMs(res.stats.Jitter), fmtMs(a.Value)) + suffix;
    } else {
      const QualityProfile& prof = LookupQualityProfile(a.Profile);
      QualityRating q = rate(prof, res.stats);
      // A poor rating holds at either level; a fair one holds unless the alert asks for poor. The
      // failed count then gives reasons, not rounds.
      res.holds = q.rating == "poor" || (q.rating == "fair" && a.Level != kLevelPoor);
      res.failed = static_cast<int64_t>(q.reasons.size());
      res.desc = fmt::format("{} quality {}", prof.name, q.rating);
      for (size_t i = 0; i < q.reasons.size(); ++i) res.desc += (i ? "; " : ": ") + q.reasons[i];
      res.desc += suffix;
    }
    return res;
  }
  if (c == kCondLatencyCount) {
    const size_t want = static_cast<size_t>(a.Samples);
    std::vector<double> s;
    seriesOf series(routes, hop);
    // Rounds may lack a value for this hop, so more are read than wanted: Samples 100 looks at up
    // to 408 rounds. The values arrive oldest first, and the erase below keeps the newest ones.
    rt.recent.forNewest(want * 4 + 8, [&](const csample& cs) {
      if (std::optional<double> v = series.of(cs)) s.push_back(*v);
    });
    if (s.size() > want) s.erase(s.begin(), s.end() - static_cast<ptrdiff_t>(want));
    res.stats = statsOfSeries(s, ttl);
    if (s.empty()) {
      res.desc = "no rounds yet";
      return res;
    }
    const int64_t bad = std::count_if(s.begin(), s.end(),
                                      [&](double v) { return std::isnan(v) || v > a.OverMs; });
    res.holds = bad >= a.Count;
    res.failed = bad;
    res.desc = fmt::format("{} of the last {} rounds {} (limit {})", bad, s.size(),
                           a.OverMs >= 9999 ? std::string("lost")
                                            : "over " + fmtMs(a.OverMs) + " or lost",
                           a.Count);
    return res;
  }
  if (c == kCondUnreachable) {
    std::vector<csample> last;
    last.reserve(std::min(rt.recent.len(), kUnreachableRounds));
    rt.recent.forNewest(kUnreachableRounds, [&](const csample& cs) { last.push_back(cs); });
    res.stats = destStats(last, [&](int32_t id) { return routes.get(id).get(); });
    const trackState& tr = rt.sched.track;
    res.failed = tr.lastDstLost;
    // A single lost round still reads as answering. From the second on, the time since
    // dstLostSince decides: with Seconds 30, an outage of 29 s does not hold and one of 31.5 s
    // does.
    if (tr.lastDstLost > 1 && !IsZero(tr.dstLostSince)) {
      const auto d = now - tr.dstLostSince;
      res.holds = d >= alertSeconds(a.Seconds);
      res.desc = fmt::format("no answer from the destination for {} ({} rounds)", humanDuration(d),
                             tr.lastDstLost);
    } else {
      res.desc = "the destination answers";
    }
    return res;
  }
  routeRef last = lastRouteOf(rt);
  if (c == kCondIPInRoute) {
    std::optional<ipPrefix> prefix = parseIPMask(a.IP, a.Mask);
    if (!last || !prefix) {
      res.desc = "no route yet";
      return res;
    }
    for (size_t i = 0; i < last->ips.size(); ++i) {
      if (!prefix->contains(last->ips[i])) continue;
      res.holds = true;
      res.failed = 1;
      res.desc = fmt::format("{} is in the route at hop {}", last->ips[i].ToString(), i + 1);
      return res;
    }
    res.desc = prefix->text() + " is not in the route";
    return res;
  }
  const routeRef& first = rt.sched.track.firstRoute;
  if (!first || !last) {
    res.desc = "no route yet";
    return res;
  }
  if (c == kCondRouteChanged) {
    const int bits = maskBits(a.Mask);
    const auto& seen = rt.sched.track.firstSeen;
    std::vector<std::string> changed;
    const size_t n = std::max(first->ips.size(), last->ips.size());
    for (size_t i = 0; i < n; ++i) {
      if (i >= first->ips.size() || i >= last->ips.size()) continue;
      const IpAddr& was = first->ips[i];
      const IpAddr& is = last->ips[i];
      // A hop without a valid address on either side gives nothing to compare, so it does not
      // count as a difference.
      if (!was.valid() || !is.valid() || sameMasked(was, is, bits)) continue;
      // An address already recorded for this hop in firstSeen is accepted too, under the same
      // mask. That list can be shorter than the route, hence the index check first.
      const bool known = i < seen.size() && std::any_of(seen[i].begin(), seen[i].end(),
                                                        [&](const IpAddr& x) { return sameMasked(x, is, bits); });
      if (!known) changed.push_back(std::to_string(i + 1));
    }
    res.holds = !changed.empty();
    res.failed = static_cast<int64_t>(changed.size());
    res.desc = changed.empty() ? "the route matches the first route"
                               : "the route differs from the first route at hop " +
                                     fmt::format("{}", fmt::join(changed, ", "));
    return res;
  }
  if (c == kCondNewASN) {
    std::set<int64_t> baseline;
    auto asOf = [&](const IpAddr& ip) {
      return env_.asOf ? env_.asOf(ip) : std::pair<int64_t, std::string>{0, ""};
    };
    for (const IpAddr& ip : first->ips) {
      if (ip.valid()) {
        if (int64_t n = asOf(ip).first; n > 0) baseline.insert(n);
      }
    }
    // Without one known number in the first route, each AS of the current route would look new, so
    // nothing is judged.
    if (baseline.empty()) {
      res.desc = "AS numbers unknown (turn on ASN lookup)";
      return res;
    }
    std::vector<std::string> added;
    std::set<int64_t> listed;
    for (const IpAddr& ip : last->ips) {
      if (!ip.valid()) continue;
      auto [n, name] = asOf(ip);
      // insert fails for a number already listed, so two hops in AS 64501 give one entry; numbers
      // of 0 or less are treated as unknown.
      if (n <= 0 || baseline.count(n) || !listed.insert(n).second) continue;
      added.push_back("AS" + std::to_string(n) + (name.empty() ? "" : " " + name));
    }
    res.holds = !added.empty();
    res.failed = static_cast<int64_t>(added.size());
    res.desc = added.empty() ? "no new AS in the route"
                             : "new AS in the route: " + fmt::format("{}", fmt::join(added, ", "));
  }
  return res;
}

}  // namespace

evalResult alertEngine::evaluate(targetRT& rt, const Alert& a, const alertInst& inst,
                                 WallTime now) {
  // The cache lives for this call, so a single evaluation reads the ring afresh; onRound shares
  // one cache among its alerts instead.
  roundCache cache(rt, now);
  return EvaluateIn(cache, a, inst, env_);
}

std::vector<alertEngine::hopCandidate> alertEngine::instancesFor(targetRT& rt, const Alert& a) {
  const std::string_view c = a.Condition;
  // One entry with TTL 0 and no address stands for the destination and becomes the empty hop key.
  // An empty list, by contrast, means there is nothing to evaluate this round.
  if (a.Mask.empty() || !usesHopMask(c)) return {{0, IpAddr()}};
  routeRef r = lastRouteOf(rt);
  if (!r) return {};
  const bool all = a.Mask == "*" || a.Mask == "any";
  std::optional<ipPrefix> prefix;
  if (!all) {
    prefix = parseIPMask("", a.Mask);
    if (!prefix) return {};
  }
  std::vector<hopCandidate> out;
  // The walk ends at the destination, or covers the whole route when dstTTL is 0. With dstTTL 3,
  // TTLs 1 and 2 are candidates and 3 is skipped.
  const size_t last = r->dstTTL > 0 ? std::min<size_t>(r->dstTTL, r->ips.size()) : r->ips.size();
  for (size_t i = 0; i < last; ++i) {
    const int ttl = static_cast<int>(i + 1);
    if (ttl == r->dstTTL || !r->ips[i].valid()) continue;
    if (all || prefix->contains(r->ips[i])) out.push_back({ttl, r->ips[i]});
  }
  return out;
}

void alertEngine::onRound(targetRT& rt, const std::vector<Alert>& alerts, WallTime now) {
  std::optional<roundCache> cache;
  for (const std::string& id : rt.t.Alerts) {
    const Alert* a = nullptr;
    // Searching from the back makes the last definition win if an ID occurs twice; an ID without a
    // definition is skipped below.
    for (auto it = alerts.rbegin(); it != alerts.rend() && !a; ++it) {
      if (it->ID == id) a = &*it;
    }
    if (!a || !a->Enabled || a->Condition == kCondTimer) continue;
    // Created for the first alert that needs it, and dropped with this call because its series
    // belong to one now and one state of the ring.
    if (!cache) cache.emplace(rt, now);
    std::set<std::string> produced;
    for (const hopCandidate& h : instancesFor(rt, *a)) {
      // The key holds the address and not the TTL, so an instance keeps its firing state when its
      // hop moves from TTL 2 to 3.
      instKey k{a->ID, rt.t.ID, h.ip.valid() ? h.ip.ToString() : ""};
      alertInst& inst = instance(k);
      inst.hopTTL = h.ttl;
      inst.hopIP = h.ip;
      evalResult r = EvaluateIn(*cache, *a, inst, env_);
      // Stored before transition, which is handed the instance and, of the result, just holds.
      inst.failed = r.failed;
      inst.desc = std::move(r.desc);
      inst.stats = std::move(r.stats);
      transition(rt, *a, inst, r.holds, now);
      produced.insert(k.hop);
    }
    // Hop instances whose address left the route: kept while the address
    // was seen lately (a path flapping between hops), else closed.
    for (auto it = inst_.lower_bound(instKey{a->ID, rt.t.ID, ""});
         it != inst_.end() && it->first.alert == a->ID && it->first.target == rt.t.ID;) {
      alertInst& inst = it->second;
      // Destination instances have an empty hop and are not removed here.
      if (inst.key.hop.empty() || produced.count(inst.key.hop) ||
          rt.sched.track.detector.seenRecently(inst.hopIP)) {
        ++it;
        continue;
      }
      if (inst.firing) {
        inst.desc = std::string(kHopGone);
        transition(rt, *a, inst, false, now);
      }
      // transition may leave the instance firing; then it stays and is tried again after the next
      // round. erase returns the following position, so the loop goes on from a valid iterator.
      it = inst.firing ? std::next(it) : inst_.erase(it);
    }
  }
}

}  // namespace tarnd::core
