/*
 * Turns a finished round into a stored sample and keeps the target's live state in step with it.
 * recordRound decides at which TTL the destination sits, builds the hops and interns the path;
 * storeRound then checks the clock, updates the counters, feeds the change detector and calls the
 * hooks. After a restart of tracking, recoverTracking replays stored samples through noteDst and
 * observeRound to rebuild the same state. Everything lives in targetRT and its trackState, so the
 * order of updates matters: the previous route is read before it is replaced.
 */
#include "core/rounds/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kFutureLimit = seconds(30);
constexpr auto kRewindBehind = seconds(60);
constexpr int64_t kBehindToleranceMs = 2000;
constexpr int64_t kFirstSeenRounds = 20;
constexpr int64_t kPlaceHoldRounds = 19;
constexpr auto kSampleEventEvery = seconds(1);
constexpr auto kDstAnswerLookback = std::chrono::hours(24);

bool answered(const roundSlot* s) { return s && s->filled && !s->res.lost; }

// ttl counts from 1; anything outside the route gives an invalid address.
IpAddr routeAt(const route& r, int ttl) {
  return ttl >= 1 && ttl <= static_cast<int>(r.ips.size()) ? r.ips[ttl - 1] : IpAddr();
}

// The last entry with the destination bit, or nullptr.
const chop* dstEntry(const csample& cs) {
  for (auto it = cs.hops.rbegin(); it != cs.hops.rend(); ++it)
    if (it->dst()) return &*it;
  return nullptr;
}

// Keeps the first route and the hop addresses of the first full rounds.
void noteFirstRoute(trackState& tr, const routeRef& r) {
  if (!tr.firstRoute) tr.firstRoute = r;
  if (tr.firstSeenN >= kFirstSeenRounds) return;
  ++tr.firstSeenN;
  if (tr.firstSeen.size() < r->ips.size()) tr.firstSeen.resize(r->ips.size());
  for (size_t i = 0; i < r->ips.size(); ++i) {
    const IpAddr& ip = r->ips[i];
    // Silent hops and the destination itself are not collected.
    if (!ip.valid() || static_cast<int>(i + 1) == r->dstTTL) continue;
    std::vector<IpAddr>& seen = tr.firstSeen[i];
    if (std::find(seen.begin(), seen.end(), ip) == seen.end()) seen.push_back(ip);
  }
  if (tr.firstSeenN == kFirstSeenRounds) {
    for (std::vector<IpAddr>& seen : tr.firstSeen) seen.shrink_to_fit();
  }
}

// Changes the flags of c, so it must run before c is copied into the sample.
void addMpls(csample& cs, chop& c, const hopResult& r) {
  if (r.lost || r.mpls.empty()) return;
  cs.mpls[c.ttl] = r.mpls;
  c.fl |= kHopMpls;
}

}  // namespace

chop chopOf(const roundSlot* s, int ttl) {
  chop c;
  c.ttl = static_cast<uint8_t>(std::clamp(ttl, 0, 255));
  if (!s || !s->filled || s->res.lost) {
    c.fl = kHopLost;
    // A late answer still counts as lost, but its kind is kept.
    if (s && s->filled) {
      if (s->res.late) c.fl |= kHopLate;
      c.kind = s->res.kind;
    }
    return c;
  }
  c.kind = s->res.kind;
  c.code = static_cast<uint8_t>(std::clamp(s->res.code, 0, 255));
  // Whole microseconds, rounded half up and at least 1: 12.3456 ms gives 12346, and 0.0004 ms
  // gives 1 instead of 0.
  double us = std::floor(s->res.rtt * 1000.0 + 0.5);
  c.rtt = static_cast<uint32_t>(std::clamp(us, 1.0, 4294967295.0));
  return c;
}

// True when r holds only addresses that prev has at the same places, and fewer of them. Against A,
// B, C the route A, B is truncated; A, X is not, and neither is A, B, C itself.
bool truncates(const route& r, const route& prev) {
  size_t have = 0, prevHave = 0;
  for (size_t i = 0; i < r.ips.size(); ++i) {
    if (!r.ips[i].valid()) continue;
    ++have;
    if (i >= prev.ips.size() || prev.ips[i] != r.ips[i]) return false;
  }
  for (const IpAddr& ip : prev.ips) prevHave += ip.valid();
  return have < prevHave;
}

std::vector<model::Hop> routeHops(const route& r) {
  // A known destination TTL fixes the length: longer routes are cut there, shorter ones padded
  // with empty hops.
  size_t n = r.dstTTL > 0 ? static_cast<size_t>(r.dstTTL) : r.ips.size();
  std::vector<model::Hop> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    model::Hop h;
    h.TTL = static_cast<int64_t>(i + 1);
    if (i < r.ips.size() && r.ips[i].valid()) h.IP = r.ips[i].ToString();
    if (r.dstTTL > 0 && h.TTL == r.dstTTL) {
      h.Dst = true;
      if (h.IP.empty() && r.dst.valid()) h.IP = r.dst.ToString();
    }
    out.push_back(std::move(h));
  }
  return out;
}

routeRef lastRouteOf(targetRT& rt) {
  trackState& tr = rt.sched.track;
  if (rt.lastRoute == 0) return nullptr;
  // rt.lastRoute is the authority and tr.lastRoute only a cache, fetched again when the ids
  // differ.
  if (!tr.lastRoute || static_cast<uint64_t>(tr.lastRoute->id) != rt.lastRoute)
    tr.lastRoute = tr.routes->get(static_cast<int32_t>(rt.lastRoute));
  return tr.lastRoute;
}

static void setLastRoute(targetRT& rt, routeRef r) {
  rt.lastRoute = r ? static_cast<uint64_t>(r->id) : 0;
  rt.sched.track.lastRoute = std::move(r);
}

bool sampleEventDue(const targetRT& rt, WallTime now) {
  // The last test covers a clock that went back; without it no event would be due until the clock
  // had passed lastEmit again.
  return IsZero(rt.lastEmit) || now - rt.lastEmit >= kSampleEventEvery || now < rt.lastEmit;
}

void roundRecorder::recordRound(targetRT& rt, const round& rd, WallTime now) {
  trackState& tr = rt.sched.track;
  csample cs;
  cs.t = UnixMillis(rd.t);
  routeRef last = lastRouteOf(rt);
  routeRef rr;

  if (rd.finalOnly) {
    cs.fl |= kSampleFinalOnly;
    const roundSlot* s = rd.slots.empty() ? nullptr : &rd.slots[0];
    int ttl = static_cast<int>(rd.destTTL);
    chop c = chopOf(s, ttl);
    c.fl |= kHopDst;
    bool fromDst = answered(s) && fromDestination(s->res, rt.dst);
    // An answer from anything but the destination, such as a router's time-exceeded, is a loss
    // here.
    if (answered(s) && !fromDst) {
      c.fl = kHopLost | kHopDst;
      c.rtt = 0;
    }
    // Such a round shows no hops, so it reuses the last route to the same destination; otherwise
    // it interns one without hops.
    if (last && last->dst == rt.dst) {
      rr = last;
    } else {
      route r;
      r.dst = rt.dst;
      r.dstTTL = ttl;
      auto in = tr.routes->intern(std::move(r), cs.t);
      rr = in.r;
      if (in.isNew && hooks_.newRoute) hooks_.newRoute(rt, *rr);
    }
    if (fromDst) {
      if (s->res.ip.valid() && s->res.ip != rr->dst) cs.ips[c.ttl] = s->res.ip;
      addMpls(cs, c, s->res);
    }
    cs.hops.push_back(c);
    cs.route = rr->id;
    storeRound(rt, std::move(cs), rr, now);
    return;
  }

  const int n = rd.maxTTL;
  auto at = [&](int ttl) -> const roundSlot* {
    return ttl >= 1 && ttl <= static_cast<int>(rd.slots.size()) ? &rd.slots[ttl - 1] : nullptr;
  };
  // a is the first TTL at which the destination answered, b the deepest with any answer. A
  // destination at 5 in a round of 8 typically gives a = 5, b = 8.
  int a = 0, b = 0;
  for (int i = 1; i <= n; ++i) {
    const roundSlot* s = at(i);
    if (!answered(s)) continue;
    b = i;
    if (a == 0 && fromDestination(s->res, rt.dst)) a = i;
  }
  auto ttlFromOther = [&](int ttl) {
    const roundSlot* s = at(ttl);
    return answered(s) && s->res.kind == kKindTTL && s->res.ip != rt.dst;
  };

  int64_t known = rd.destTTL;
  // The round's own value wins; the target's is used only if this round probed that far.
  if (known == 0 && rt.destTTL <= n) known = rt.destTTL;
  int d = 0;
  bool clearDest = false;
  int64_t adopted = 0;
  if (known <= 0 || known > n) {
    if (a > 0) {
      d = a;
      tr.placeTTL = tr.placeHold = 0;
    } else if (ttlFromOther(n)) {
      // A router still answered at the last TTL, so the destination lies deeper: no destination
      // row this time.
      d = 0;
      clearDest = true;
    } else {
      d = n;
      if (b >= 1 && b < n) {
        // The lost destination is placed just after the deepest answer. The place moves deeper at
        // once but back only on the 20th shorter round: with placeTTL 6 and b = 3 it stays at 6
        // for 19 rounds, then becomes 4. This keeps the row from jumping as routers drop probes.
        if (b + 1 >= tr.placeTTL) {
          tr.placeTTL = b + 1;
          tr.placeHold = 0;
        } else if (++tr.placeHold > kPlaceHoldRounds) {
          tr.placeTTL = b + 1;
          tr.placeHold = 0;
        }
        // placeTTL may stem from a round with a larger maximum, hence the fallback to b + 1.
        d = n < tr.placeTTL ? b + 1 : static_cast<int>(tr.placeTTL);
      }
    }
  } else {
    const int k = static_cast<int>(known);
    tr.sinceDstAtL = a == k ? 0 : tr.sinceDstAtL + 1;
    if (a > 0 && a < k) {
      // A nearer answer is believed at once.
      d = a;
    } else if (a == k) {
      d = k;
      rt.lostStreak = 0;
    } else if (ttlFromOther(k)) {
      // A router sits where the destination was. Here a is either 0 or beyond k, so the
      // destination moves deeper or its TTL is forgotten.
      d = k < a ? a : 0;
      if (a == 0) clearDest = true;
    } else if (a == 0) {
      // The destination is silent everywhere: a loss at the known TTL, not a move.
      d = k;
      rt.lostStreak = 0;
    } else {
      d = k;
      // Only deeper TTLs answered, which one lost reply at k also causes. The move needs a streak
      // of 3 if the destination has been missing at k for at least 20 rounds, else of 8. This
      // round still shows k; the adopted TTL takes effect afterwards.
      if (++rt.lostStreak > 2 && (tr.sinceDstAtL > kPlaceHoldRounds || rt.lostStreak > 7)) {
        rt.lostStreak = 0;
        adopted = a;
      }
    }
  }

  const int count = d >= 1 ? d : n;
  // path_ outlives the round, so its destination, TTL and addresses are all overwritten here.
  route& r = path_;
  r.dst = rt.dst;
  r.dstTTL = d;
  r.ips.assign(static_cast<size_t>(count), IpAddr());
  cs.hops.reserve(count);
  for (int i = 1; i <= count; ++i) {
    const roundSlot* s = at(i);
    chop c = chopOf(s, i);
    IpAddr ip;
    if (i == d) {
      c.fl |= kHopDst;
      if (answered(s) && !fromDestination(s->res, rt.dst)) {
        // Replaces the flags and zeroes the time, but keeps kind and code to show what came back.
        c.fl = kHopLost | kHopDst;
        c.kind = s->res.kind;
        c.code = static_cast<uint8_t>(std::clamp(s->res.code, 0, 255));
        c.rtt = 0;
      }
      if (answered(s) && fromDestination(s->res, rt.dst) && s->res.ip.valid())
        ip = s->res.ip;
      else if (last && last->dstTTL == i)
        ip = routeAt(*last, i);
    } else if (answered(s)) {
      ip = s->res.ip;
    } else if (s && s->filled && s->res.late && s->res.ip.valid()) {
      ip = s->res.ip;
    } else if (last && (last->dstTTL == 0 || i < last->dstTTL)) {
      // A silent hop borrows its address from the last route, so a lost probe does not make a new
      // path. Only TTLs before that route's destination qualify, or the destination would appear
      // as a middle hop.
      ip = routeAt(*last, i);
    }
    r.ips[i - 1] = ip;
    if (s && s->filled && !(c.fl & kHopLost)) addMpls(cs, c, s->res);
    cs.hops.push_back(c);
  }
  auto in = tr.routes->intern(r, cs.t);
  rr = in.r;
  if (in.isNew && hooks_.newRoute) hooks_.newRoute(rt, *rr);

  if (clearDest)
    rt.destTTL = 0;
  else if (adopted > 0)
    rt.destTTL = adopted;
  else if (a > 0 && a == d)
    rt.destTTL = d;
  tr.deepest = b;

  for (const roundSlot& s : rd.direct) {
    chop c = chopOf(&s, s.ttl);
    // A direct probe counts only if the probed hop itself sent an echo reply.
    if (answered(&s) && !(s.res.kind == kKindReply && s.res.ip == s.ip)) {
      c.fl = kHopLost;  // kind and code stay for the record
      c.rtt = 0;
    }
    cs.direct.push_back(c);
    cs.ips[static_cast<uint8_t>(c.ttl | kDirectIpKey)] = s.ip;
  }
  std::sort(cs.direct.begin(), cs.direct.end(), [](const chop& x, const chop& y) { return x.ttl < y.ttl; });
  cs.route = rr->id;
  storeRound(rt, std::move(cs), rr, now);
}

void roundRecorder::storeRound(targetRT& rt, csample cs, const routeRef& r, WallTime now) {
  trackState& tr = rt.sched.track;
  // Rounds stamped more than 30 s ahead are dropped before any state changes.
  if (cs.time() > now + kFutureLimit) return;
  // Rewinds only if the newest sample is over 60 s ahead of now and this round over 2 s older than
  // it: newest 12:05:00, now 12:03:00, round 12:02:59 qualifies.
  if (!IsZero(rt.lastSample) && rt.lastSample > now + kRewindBehind &&
      cs.time() < rt.lastSample - seconds(2)) {
    rewindTarget(rt, now);
  }
  // Tested again because a successful rewind may have cleared or replaced lastSample.
  if (!IsZero(rt.lastSample)) {
    int64_t newest = UnixMillis(rt.lastSample);
    if (cs.t <= newest) {
      // Keeps sample times strictly increasing. With the newest at 10000 ms, a round at 9500 is
      // stored as 10001, while one at 7000 is refused. Only the first refusal in a run is logged.
      if (newest - cs.t > kBehindToleranceMs) {
        if (rt.clockBehind++ == 0 && hooks_.log)
          hooks_.log(LogLevel::kWarn,
                     fmt::format("{}: the clock is behind the stored data; rounds are not recorded until it "
                                 "catches up",
                                 rt.t.Address));
        rt.err = std::string(kClockBehindError);
        return;
      }
      cs.t = newest + 1;
    }
  }
  rt.clockBehind = 0;
  if (rt.err == kClockBehindError) rt.err.clear();

  if (hooks_.keep) hooks_.keep(rt, cs);
  WallTime t = cs.time();
  if (IsZero(rt.firstData) || t < rt.firstData) rt.firstData = t;
  ++rt.samples;
  rt.lastSample = t;
  noteDst(rt, cs);
  const chop* de = dstEntry(cs);
  bool dstAnswered = de && !de->lost();
  if (dstAnswered) rt.err.clear();

  // Final-only rounds say nothing about the hops, so the detector and the route memory skip them.
  if (!cs.finalOnly() && r) {
    if (auto ch = tr.detector.observe(r)) {
      model::RouteChange change;
      change.T = t;
      change.From = ch->prev ? ch->prev->id : 0;
      change.To = r->id;
      change.Changed = std::vector<int64_t>(ch->ttls.begin(), ch->ttls.end());
      rt.changes.push_back(change);
      if (hooks_.routeChange) hooks_.routeChange(rt, change);
    }
    routeRef last = lastRouteOf(rt);
    // A shortened path with a silent destination does not replace the last route; otherwise an
    // outage would erase the addresses that recordRound borrows for silent hops.
    if (dstAnswered || !last || !truncates(*r, *last)) setLastRoute(rt, r);
    noteFirstRoute(tr, r);
  }
  if (hooks_.evaluate) hooks_.evaluate(rt, cs);

  // Paced by when rounds are recorded, the clock the tick uses too; a round's
  // own time lies up to its timeout earlier.
  if (sampleEventDue(rt, now)) {
    rt.lastEmit = now;
    rt.emitPending = false;
    if (hooks_.sampleEvent) hooks_.sampleEvent(rt, t);
  } else {
    rt.emitPending = true;
  }
}

// Touches only the destination counters, which lets recoverTracking run it on a scratch target.
// Samples without a destination row change nothing.
void roundRecorder::noteDst(targetRT& rt, const csample& cs) {
  trackState& tr = rt.sched.track;
  const chop* de = dstEntry(cs);
  if (!de) return;
  if (de->lost()) {
    if (tr.lastDstLost == 0) tr.dstLostSince = cs.time();
    ++tr.lastDstLost;
  } else {
    tr.lastDstLost = 0;
    tr.lastDstAnswer = cs.time();
    tr.dstLostSince = WallTime{};
  }
}

// The replay counterpart of storeRound: it restores state from a stored sample without calling
// hooks or recording changes.
void roundRecorder::observeRound(targetRT& rt, const csample& cs, bool skipDetector) {
  trackState& tr = rt.sched.track;
  rt.lastSample = cs.time();
  if (cs.finalOnly()) return;
  routeRef r = cs.route > 0 ? tr.routes->get(cs.route) : nullptr;
  if (!r) return;
  setLastRoute(rt, r);
  const chop* de = dstEntry(cs);
  if (de && !de->lost() && r->dstTTL > 0) rt.destTTL = r->dstTTL;
  int64_t deepest = 0;
  // Hops are stored by ascending TTL, so the last one answered is the deepest.
  for (const chop& h : cs.hops)
    if (!h.lost()) deepest = h.ttl;
  tr.deepest = deepest;
  noteFirstRoute(tr, r);
  if (!skipDetector) tr.detector.observe(r);
}

void roundRecorder::clearTracking(targetRT& rt) {
  trackState& tr = rt.sched.track;
  tr.detector.clear();
  rt.lastSample = WallTime{};
  tr.lastDstLost = 0;
  tr.lastDstAnswer = WallTime{};
  tr.dstLostSince = WallTime{};
  rt.clockBehind = 0;
  if (rt.err == kClockBehindError) rt.err.clear();
}

void roundRecorder::rewindTarget(targetRT& rt, WallTime now) {
  if (hooks_.rewind) {
    // The hook logs; on failure nothing else changes.
    if (!hooks_.rewind(rt, now)) return;
  } else if (hooks_.log) {
    hooks_.log(LogLevel::kWarn,
               fmt::format("{}: the clock went back; rounds stamped after the new time were dropped and "
                           "recording continues",
                           rt.t.Address));
  }
  // Must come before the recover hook, or state from the dropped rounds would mix with what it
  // restores.
  clearTracking(rt);
  if (hooks_.recover) hooks_.recover(rt, now);
}

void roundRecorder::recoverTracking(targetRT& rt, roundHistory& h, WallTime start, WallTime now,
                                    std::chrono::nanoseconds ringSpan,
                                    const std::function<void(const csample&, bool inRing)>& replayed) {
  trackState& tr = rt.sched.track;
  int32_t highest = 0;
  bool sawAnswer = false;
  const WallTime ringFrom = now - ringSpan;
  h.readRaw(start, now, [&](const csample& cs) {
    highest = std::max(highest, cs.route);
    noteDst(rt, cs);
    const chop* de = dstEntry(cs);
    if (de && !de->lost()) sawAnswer = true;
    bool inRing = cs.time() >= ringFrom;
    // Older samples feed only the destination counters and the highest route id.
    if (inRing) observeRound(rt, cs, false);
    if (replayed) replayed(cs, inRing);
  });
  tr.routes->reserve(highest);
  // With an answer in range, or no loss at the end, the current loss run is already complete.
  // Otherwise it may have begun before start.
  if (tr.lastDstLost == 0 || sawAnswer) return;
  std::optional<WallTime> oldest = h.oldestRaw();
  if (!oldest || *oldest >= start) return;
  WallTime from = std::max(*oldest, start - kDstAnswerLookback);
  targetRT scratch;
  // Ends 1 ns before start, so that a sample exactly there is not counted twice.
  h.readRaw(from, start - std::chrono::nanoseconds(1), [&](const csample& cs) { noteDst(scratch, cs); });
  const trackState& sc = scratch.sched.track;
  if (IsZero(sc.lastDstAnswer)) return;
  tr.lastDstAnswer = sc.lastDstAnswer;
  // Joins the two parts of the run: 30 losses in range and 5 just before give 35, dated from the
  // first of those 5.
  if (sc.lastDstLost > 0) {
    tr.dstLostSince = sc.dstLostSince;
    tr.lastDstLost += sc.lastDstLost;
  }
}

}  // namespace tarnd::core
