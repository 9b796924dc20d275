// History queries of the engine: each takes a snapshot of the target under
// the engine lock and answers from it (ring, raw files, rollups) without the
// lock, through the pure functions of history_query.h.
#include <climits>
#include <tuple>

#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/history/history_query.h"
#include "core/history/sample_model.h"
#include "core/names/name_cache.h"

namespace tarnd::core {
namespace {

// Two hours: how far back RouteAt looks for a round.
constexpr int64_t kRouteAtLookbackMs = 7'200'000;

// Zero (absent) stays 0.
int64_t MsOrZero(WallTime t) { return IsZero(t) ? 0 : UnixMillis(t); }

}  // namespace

// The caller must hold mu_, as rt is live state. The window limits only the ring's rounds;
// changes, comments and settings are copied whole, so the result can be read after the lock is
// gone.
tsnap Engine::snapshotLocked(const targetRT& rt, int64_t fromMs, int64_t toMs, WallTime now) {
  tsnap s;
  s.t = rt.t;
  s.cfg = rt.cfg;
  s.dst = rt.dst;
  // The table outlives the target if need be: the lookup holds it. Routes
  // are never removed from a table, so the returned pointers stay valid.
  std::shared_ptr<routeTable> table = rt.sched.track.routes;
  s.routes = [table](int32_t id) -> const route* { return table->get(id).get(); };
  s.store = rt.store;
  s.ring = rt.recent.window(fromMs, toMs);
  // 0 stands for an empty ring.
  s.ringFrom = rt.recent.oldestTime().value_or(0);
  s.changes = rt.changes;
  s.comments = rt.comments;
  for (int l = 0; l < kAggLevels; ++l) s.partial[l] = rt.agg.partial(l);
  s.first = rt.t.Created;
  // Takes the earlier of creation time and first data, as stored rounds can be older than the
  // target's creation time. A zero creation time counts as unknown and gives way to the data.
  if (!IsZero(rt.firstData) && (IsZero(s.first) || rt.firstData < s.first)) s.first = rt.firstData;
  s.aliases = aliasesLocked(rt.t.ID);
  s.keepRawDays = st_.Settings.KeepRawDays;
  s.keepDays = st_.Settings.KeepDays;
  s.nowMs = UnixMillis(now);
  return s;
}

Expected<tsnap> Engine::snapshot(const std::string& id, int64_t fromMs, int64_t toMs) {
  std::lock_guard lock(mu_);
  Expected<targetRT*> rt = targetLocked(id);
  if (!rt) return Fail(rt.error());
  return snapshotLocked(**rt, fromMs, toMs, clock_->Now());
}

void Engine::decorate(const tsnap& snap, std::vector<model::Hop>& hops) {
  for (model::Hop& h : hops) {
    // A hop without a readable address, such as one that never answered, keeps its fields as they
    // are.
    std::optional<IpAddr> ip = IpAddr::Parse(h.IP);
    if (!ip) continue;
    // A queried address is asked for again (a no-op unless it is due).
    names_->request(*ip);
    HopInfo info = names_->get(*ip);
    h.Name = info.name;
    h.ASN = info.asn;
    h.ASName = info.asName;
    if (auto it = snap.aliases.find(h.IP); it != snap.aliases.end()) h.Alias = it->second;
    // An alias set for the address wins; the target's label only fills the gap, and only on the
    // destination.
    if (h.Dst && h.Alias.empty()) h.Alias = snap.t.Label;
    if (h.Direct) h.Direct->IP = h.IP;
  }
}

Expected<model::Trace> Engine::Trace(const std::string& id, const Focus& focus) {
  tsnap snap;
  int64_t from = 0, to = 0;
  {
    // The window depends on the target's creation and first data, so it is worked out under the
    // same lock as the snapshot. snapshot() locks mu_ itself, hence the Locked variant here.
    std::lock_guard lock(mu_);
    Expected<targetRT*> found = targetLocked(id);
    if (!found) return Fail(found.error());
    const targetRT& rt = **found;
    WallTime now = clock_->Now();
    std::tie(from, to) = focusWindow(focus, UnixMillis(now), MsOrZero(rt.t.Created));
    // "All" starts at the creation time by default; data older than that pulls the start back.
    if (focus.All && !IsZero(rt.firstData) && UnixMillis(rt.firstData) < from) {
      from = UnixMillis(rt.firstData);
    }
    snap = snapshotLocked(rt, from, to, now);
  }
  model::Trace tr = traceWindow(snap, id, from, to);
  decorate(snap, *tr.Route);
  return tr;
}

Expected<std::vector<model::Point>> Engine::Timeline(const std::string& id, int ttl, WallTime from,
                                                     int points, WallTime to) {
  Expected<TimelineWindow> w =
      timelineWindow(MsOrZero(from), points, MsOrZero(to), UnixMillis(clock_->Now()));
  // The window error comes without a code, so it gets one here. As this precedes the lookup, a bad
  // range is reported even for an unknown target.
  if (!w) return Fail(CodedError(kErrBadParams, w.error().message()));
  Expected<tsnap> snap = snapshot(id, w->from, w->to);
  if (!snap) return Fail(snap.error());
  return timeline(*snap, ttl, *w);
}

Expected<std::vector<model::Sample>> Engine::Samples(const std::string& id, WallTime from,
                                                     WallTime to) {
  // One past now, so that a round stamped in the current millisecond still lies before the end.
  int64_t toMs = IsZero(to) ? UnixMillis(clock_->Now()) + 1 : UnixMillis(to);
  // The default span is counted back from the end asked for, not from now.
  int64_t fromMs = IsZero(from) ? toMs - kDefaultWindowMs : UnixMillis(from);
  Expected<tsnap> snap = snapshot(id, fromMs, toMs);
  if (!snap) return Fail(snap.error());
  auto [rounds, capped] = snap->rounds(fromMs, toMs);
  (void)capped;
  std::vector<model::Sample> out;
  out.reserve(rounds.size());
  // Rounds store only a route ID; the lookup turns it into hop addresses.
  for (const csample& cs : rounds) out.push_back(toModel(cs, snap->routes));
  return out;
}

Expected<std::vector<model::RouteChange>> Engine::RouteChanges(const std::string& id, WallTime from,
                                                               WallTime to) {
  // Filters the live list directly, so the lock is held to the end. The range includes from and
  // excludes to, and a zero bound is open.
  std::lock_guard lock(mu_);
  Expected<targetRT*> rt = targetLocked(id);
  if (!rt) return Fail(rt.error());
  std::vector<model::RouteChange> out;
  for (const model::RouteChange& c : (*rt)->changes) {
    if (!IsZero(from) && c.T < from) continue;
    if (!IsZero(to) && c.T >= to) continue;
    out.push_back(c);
  }
  return out;
}

Expected<std::vector<model::Hop>> Engine::RouteAt(const std::string& id, WallTime t) {
  int64_t tMs = IsZero(t) ? UnixMillis(clock_->Now()) : UnixMillis(t);
  // The window ends one past tMs so that a round at exactly that time counts. For tMs = 10,000,000
  // it runs from 2,800,000 to 10,000,001.
  Expected<tsnap> snap = snapshot(id, tMs - kRouteAtLookbackMs, tMs + 1);
  if (!snap) return Fail(snap.error());
  std::vector<model::Hop> hops;
  std::optional<csample> cs = routeRoundAt(*snap, tMs);
  // No round in reach, or a round whose route is unknown, gives an empty list and not an error.
  if (!cs) return hops;
  const route* r = snap->routes(cs->route);
  if (!r) return hops;
  hops = routeHops(*r);
  decorate(*snap, hops);
  return hops;
}

}  // namespace tarnd::core
