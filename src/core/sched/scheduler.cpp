#include "core/sched/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/rounds/recorder.h"
#include "core/sched/cargo.h"
#include "core/sched/shrink.h"
#include "core/text/number_text.h"
#include "probe/errors.h"

namespace tarnd::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kJumpForward = seconds(120);
constexpr auto kJumpBack = seconds(2);
constexpr auto kExpireEvery = milliseconds(250);
constexpr auto kInflightWake = milliseconds(250);
constexpr auto kExpireGrace = seconds(5);
// Expiry entries held before those of answered probes are dropped.
constexpr size_t kCompactExpiriesAt = 1024;
constexpr auto kSharedKeep = std::chrono::hours(1);
constexpr auto kSharedSweepEvery = std::chrono::minutes(1);
constexpr auto kMaxShareWindow = seconds(30);
constexpr auto kDefaultTimeout = seconds(3);
// Probes sent by one step at most. A step holds the engine lock and the
// loop takes no results meanwhile; a full token bucket at a high rate would
// otherwise send tens of thousands at once, while their answers wait long
// enough to expire.
constexpr size_t kMaxSendsPerStep = 1024;
constexpr int kFinalTTL = 64;
constexpr int kDeepestMargin = 5;
constexpr int kDestMargin = 2;
constexpr uint64_t kFullRoundEvery = 20;
constexpr int kDefaultMaxHops = 30;
// Recorded rounds kept for reuse: more than start in one step.
constexpr size_t kSpareRounds = 64;

nanoseconds intervalOf(const targetRT& rt) {
  int64_t ms = rt.t.IntervalMs > 0 ? rt.t.IntervalMs : model::kDefaultIntervalMs;
  return milliseconds(ms);
}

}  // namespace

std::string probeErrorText(const Error& err, const model::Config& cfg) {
  if (err.Is(probe::kErrUnavailable)) {
    std::string proto = cfg.Protocol.empty() ? std::string(model::kProtocolICMP) : cfg.Protocol;
    for (char& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return proto + " probes are not available here: " + err.message();
  }
  return err.message();
}

scheduler::scheduler(schedHooks hooks) : hooks_(std::move(hooks)) {
  bucket_.setRate(static_cast<double>(model::kDefaultMaxPPS));
  maxPps_ = model::kDefaultMaxPPS;
}

void scheduler::setProber(probe::Prober* p, const probe::Caps& caps) {
  if (p == prober_) return;
  prober_ = p;
  caps_ = caps;
}

void scheduler::applySettings(const model::Settings& s) {
  shareHops_ = s.ShareHops;
  int64_t rate = s.MaxPPS > 0 ? s.MaxPPS : model::kDefaultMaxPPS;
  if (rate != maxPps_) {
    maxPps_ = rate;
    bucket_.setRate(static_cast<double>(rate));
  }
}

bool scheduler::parisFor(const targetRT& rt) const {
  if (!rt.cfg.Paris) return false;
  const std::string& p = rt.cfg.Protocol;
  if (p == model::kProtocolUDP) return caps_.ParisUDP;
  if (p == model::kProtocolTCP) return caps_.ParisTCP;
  return caps_.ParisICMP;
}

// ---------------------------------------------------------------- stepping

void scheduler::track(targetRT& rt) { index_.unplace(rt); }

void scheduler::clockJump(WallTime now) {
  nanoseconds diff = now - lastStep_;
  if (hooks_.log)
    hooks_.log(LogLevel::kInfo, fmt::format("clock jumped by {} (sleep or clock change): restarting rounds",
                                            humanDuration(diff)));
  // All probes go at once: cheaper than dropping the targets one by one.
  queue_.clear();
  shared_.clear();
  inflight_.clear();
  expiries_ = {};
  std::vector<targetRT*> all(index_.all().begin(), index_.all().end());
  for (targetRT* rt : all) {
    rt->sched.rounds.clear();
    rt->nextFinal = rt->seq;
    rt->nextRound = WallTime{};
    index_.unplace(*rt);
  }
  bucket_.last = now;
  lastExpire_ = WallTime{};
}

// Looks at the targets that were added, changed or dropped since the last
// step, and at those still waiting for an address: each one that may
// probe gets its next round placed (by its phase when none is) and enters
// the heap.
void scheduler::placeUnplaced(WallTime now) {
  // Backwards, so a target leaving the list swaps in one already seen.
  for (size_t i = index_.unplaced().size(); i-- > 0;) {
    targetRT& rt = *index_.unplaced()[i];
    if (rt.t.Paused) {
      index_.idle(rt);
    } else if (rt.dst.valid()) {
      if (IsZero(rt.nextRound)) rt.nextRound = now + rt.phase;
      index_.schedule(rt);
    }
  }
}

// A target whose next round has come: skips the intervals it came too late
// for, starts the round unless the last one is still sending, and moves the
// next round one interval on.
void scheduler::stepTarget(targetRT& rt, WallTime now) {
  const nanoseconds iv = intervalOf(rt);
  nanoseconds late = now - rt.nextRound;
  if (late > iv) {
    int64_t skipped = late / iv;
    stats_.overscheduled += static_cast<uint64_t>(skipped);
    rt.nextRound += skipped * iv;
  }
  bool busy = false;
  for (const auto& rd : rt.sched.rounds)
    if (rd->unsent > 0) {
      busy = true;
      break;
    }
  if (busy)
    ++stats_.overscheduled;
  else
    startRound(rt, rt.nextRound);
  rt.nextRound += iv;
}

std::optional<WallTime> scheduler::stepLocked(WallTime now) {
  if (!IsZero(lastStep_) && (now > lastStep_ + kJumpForward || now < lastStep_ - kJumpBack)) clockJump(now);
  lastStep_ = now;

  std::optional<WallTime> next;
  auto earlier = [&](WallTime t) {
    if (!next || t < *next) next = t;
  };
  // A target that can no longer probe leaves the heap when it is met:
  // paused ones rest until tracked again, those without an address wait
  // on the unplaced list.
  auto mayProbe = [&](targetRT& rt) {
    if (rt.t.Paused) {
      index_.idle(rt);
      return false;
    }
    if (!rt.dst.valid()) {
      index_.unplace(rt);
      return false;
    }
    return true;
  };
  if (prober_) {
    placeUnplaced(now);
    // The due targets are taken out first, so each starts at most one
    // round per step even when its next round is due again at once.
    dueNow_.clear();
    while (!index_.empty() && index_.topAt() <= now) {
      targetRT* rt = index_.top();
      index_.idle(*rt);
      dueNow_.push_back(rt);
    }
    for (targetRT* rt : dueNow_) {
      if (!mayProbe(*rt)) continue;
      stepTarget(*rt, now);
      index_.schedule(*rt);
    }
    while (!index_.empty() && !mayProbe(*index_.top())) {
    }
    if (!index_.empty()) earlier(index_.topAt());
  }
  if (auto due = sendDue(now)) earlier(*due);
  if (IsZero(lastExpire_) || now - lastExpire_ >= kExpireEvery || now < lastExpire_) {
    expireInflight(now);
    lastExpire_ = now;
  }
  if (!inflight_.empty()) earlier(now + kInflightWake);
  return next;
}

// ---------------------------------------------------------------- planning

std::string scheduler::probeClass(const targetRT& rt) const {
  std::string s;
  appendProbeClass(s, rt);
  return s;
}

void scheduler::appendProbeClass(std::string& s, const targetRT& rt) const {
  const model::Config& c = rt.cfg;
  auto out = std::back_inserter(s);
  fmt::format_to(out, "{}|{}|s{}{}|t{}", c.Protocol, c.Interface, c.Size, c.DF ? "df" : "", c.TimeoutMs);
  if (c.Protocol == model::kProtocolTCP || (c.Protocol == model::kProtocolUDP && c.Paris))
    fmt::format_to(out, "|p{}", c.Port);
  if (!c.Cargo.empty()) fmt::format_to(out, "|c{}", fnv1a64(c.Cargo));
  if (parisFor(rt)) {
    s += "|f";
    s += rt.t.ID;
  }
  s += '|';
}

const std::vector<shareKey>& scheduler::sharingKeys(targetRT& rt) {
  shareKeyCache& c = rt.sched.keys;
  routeRef last = shareHops_ ? lastRouteOf(rt) : nullptr;
  if (!last) {
    c = shareKeyCache{};
    return c.byTTL;
  }
  // Built in scratch room: the keys are kept while it stays the same.
  cls_.clear();
  appendProbeClass(cls_, rt);
  cls_ += rt.dst.is4() ? '4' : '6';
  if (c.route == last && c.cls == cls_) return c.byTTL;
  c.route = last;
  c.cls = cls_;
  c.byTTL.assign(1, shareKey{});
  c.lastTag.clear();
  std::string k = c.cls;
  uint64_t h = fnv1a64(k);
  for (int i = 1; i <= static_cast<int>(last->ips.size()); ++i) {
    const IpAddr& ip = last->ips[i - 1];
    if (!ip.valid() || ip == rt.dst || (last->dstTTL > 0 && i >= last->dstTTL)) break;
    std::string part = '|' + ip.ToString();
    k += part;
    h = fnv1a64(part, h);
    c.byTTL.push_back(shareKey{std::make_shared<const std::string>(k), static_cast<size_t>(h)});
  }
  c.lastTag.assign(c.byTTL.size(), 0);
  return c.byTTL;
}

std::vector<std::string> scheduler::prefixKeys(targetRT& rt, int n) {
  std::vector<std::string> keys(static_cast<size_t>(std::max(n, 0)) + 1);
  const std::vector<shareKey>& cached = sharingKeys(rt);
  for (size_t i = 1; i < keys.size() && i < cached.size(); ++i) keys[i] = std::string(cached[i].view());
  return keys;
}

std::string scheduler::directKey(const targetRT& rt, const IpAddr& ip) const {
  const model::Config& c = rt.cfg;
  return fmt::format("direct|{}|s{}|t{}{}|{}", c.Interface, c.Size, c.TimeoutMs, c.DF ? "df" : "", ip.ToString());
}

bool scheduler::reusable(const probeRec* p, const targetRT& rt, WallTime t, uint64_t lastTag) const {
  if (!p) return false;
  if (lastTag != 0) {
    if (p->tag == lastTag) return false;
  } else {
    for (const sub& s : p->subs)
      if (s.rt == &rt) return false;
  }
  nanoseconds window = std::min<nanoseconds>(intervalOf(rt), kMaxShareWindow);
  return t - p->due < window && (p->queued || p->done || p->inflight);
}

probe::Request scheduler::buildRequest(targetRT& rt, const round& rd, int ttl, bool direct, const IpAddr& ip,
                                       uint64_t tag) {
  const model::Config& c = rt.cfg;
  probe::Request q;
  if (direct) {
    q.Dst = ip;
    q.TTL = kFinalTTL;
    q.Proto = std::string(probe::kProtoICMP);
    q.Port = 0;
  } else {
    q.Dst = rt.dst;
    q.TTL = ttl < 0 ? kFinalTTL : ttl;
    q.Proto = c.Protocol;
    if (c.Protocol == model::kProtocolTCP || (c.Protocol == model::kProtocolUDP && c.Paris)) {
      q.Port = static_cast<int>(c.Port);
    } else if (c.Protocol == model::kProtocolUDP) {
      int64_t range = c.PortEnd - c.Port + 1;
      if (range <= 0) range = 1;
      q.Port = static_cast<int>(c.Port + static_cast<int64_t>(rt.sched.udpSeq % static_cast<uint64_t>(range)));
      ++rt.sched.udpSeq;
    }
  }
  q.Size = static_cast<int>(c.Size);
  q.DF = c.DF;
  q.Timeout = milliseconds(c.TimeoutMs);
  if (!direct && parisFor(rt)) {
    uint32_t h = 40389;
    for (char b : rt.t.ID) h = ((h ^ static_cast<uint8_t>(b)) * 403) % 65536;
    q.FlowID = static_cast<uint16_t>(h | 1);
  }
  if (!c.Cargo.empty()) q.Payload = expandCargo(c.Cargo, rd.seq, tag, q.TTL);
  if (!c.Interface.empty()) {
    if (auto a = IpAddr::Parse(c.Interface)) {
      q.Src = *a;
    } else {
      q.Iface = c.Interface;
      if (hooks_.interfaceAddr) q.Src = hooks_.interfaceAddr(c.Interface, q.Dst.is4());
    }
  }
  q.Tag = tag;
  return q;
}

// The depth of a traced round: by the destination TTL, else by the deepest
// answering hop (all of maxHops in every 20th round), else all of maxHops.
// Until a round is recorded neither is known from it, and a round waits
// for every earlier one; so when results come slowly, the answers already
// delivered to rounds not yet recorded count too, and a round started
// before anything answered takes the depth of the one before it. Without
// that, every round started during a backlog would probe the full depth
// and feed the backlog.
int scheduler::roundDepth(const targetRT& rt, uint64_t seq) const {
  const int maxHops = rt.cfg.MaxHops > 0 ? static_cast<int>(rt.cfg.MaxHops) : kDefaultMaxHops;
  int64_t dest = rt.destTTL;
  int64_t deepest = rt.sched.track.deepest;
  if (dest <= 0) {
    for (const auto& rd : rt.sched.rounds) {
      if (rd->finalOnly) continue;
      for (const roundSlot& s : rd->slots) {
        if (!s.filled || s.res.lost) continue;
        if (fromDestination(s.res, rt.dst)) {
          if (dest <= 0 || s.ttl < dest) dest = s.ttl;
        } else {
          deepest = std::max<int64_t>(deepest, s.ttl);
        }
      }
    }
  }
  if (dest > 0) return static_cast<int>(std::min<int64_t>(maxHops, dest + kDestMargin));
  if (seq % kFullRoundEvery == 0) return maxHops;
  if (deepest > 0) return static_cast<int>(std::min<int64_t>(maxHops, deepest + kDeepestMargin));
  return maxHops;
}

std::unique_ptr<round> scheduler::newRound() {
  if (spareRounds_.empty()) return std::make_unique<round>();
  std::unique_ptr<round> rd = std::move(spareRounds_.back());
  spareRounds_.pop_back();
  return rd;
}

void scheduler::startRound(targetRT& rt, WallTime t) {
  std::unique_ptr<round> owned = newRound();
  round& rd = *owned;
  rd.seq = rt.seq++;
  rd.t = t;
  rd.finalOnly = rt.t.FinalHopOnly;
  rd.destTTL = rt.destTTL;
  rd.building = true;
  rt.sched.rounds.push_back(std::move(owned));

  std::vector<planned>& plan = plan_;
  plan.clear();
  // lastTag: see shareKeyCache; set to the probe the slot joins.
  auto join = [&](const shareKey& key, int ttl, bool direct, uint64_t* lastTag) -> bool {
    if (key.empty()) return false;
    auto it = shared_.find(shareKeyView{key.view(), key.hash});
    if (it == shared_.end() || !reusable(it->second.get(), rt, t, lastTag ? *lastTag : 0)) return false;
    probeRec& p = *it->second;
    if (lastTag) *lastTag = p.tag;
    p.subs.push_back(sub{&rt, p.done ? nullptr : &rd, ttl, direct});
    ++stats_.coalesced;
    if (p.done) deliver(rt, rd, ttl, direct, p.res);
    return true;
  };

  if (rd.finalOnly) {
    rd.slots.emplace_back();
    rd.slots.back().ttl = -1;
    ++rd.pending;
    plan.push_back({-1, false, IpAddr(), shareKey{}});
  } else {
    const int n = roundDepth(rt, rd.seq);
    rd.maxTTL = n;
    const std::vector<shareKey>& keys = sharingKeys(rt);
    std::vector<uint64_t>& lastTags = rt.sched.keys.lastTag;
    const shareKey none;
    rd.slots.resize(static_cast<size_t>(n));
    rd.pending += n;
    for (int ttl = 1; ttl <= n; ++ttl) {
      rd.slots[ttl - 1].ttl = ttl;
      const bool keyed = static_cast<size_t>(ttl) < keys.size();
      const shareKey& key = keyed ? keys[ttl] : none;
      if (!join(key, ttl, false, keyed ? &lastTags[ttl] : nullptr)) plan.push_back({ttl, false, IpAddr(), key});
    }
    routeRef last = lastRouteOf(rt);
    if (!rt.t.DirectHops.empty() && last) {
      for (int64_t h : rt.t.DirectHops) {
        int ttl = static_cast<int>(h);
        if (ttl < 1 || ttl > static_cast<int>(last->ips.size())) continue;
        const IpAddr& ip = last->ips[ttl - 1];
        if (!ip.valid() || ip == rt.dst) continue;
        rd.direct.emplace_back();
        rd.direct.back().ttl = ttl;
        rd.direct.back().ip = ip;
        ++rd.pending;
        shareKey key = shareHops_ ? makeShareKey(directKey(rt, ip)) : shareKey{};
        if (!join(key, ttl, true, nullptr)) plan.push_back({ttl, true, ip, std::move(key)});
      }
    }
  }

  nanoseconds spacing;
  if (rt.cfg.SendDelayMs >= 1) {
    spacing = milliseconds(rt.cfg.SendDelayMs);
  } else if (plan.empty()) {
    spacing = milliseconds(25);
  } else {
    spacing = std::chrono::duration_cast<nanoseconds>(intervalOf(rt) * 0.8 / static_cast<double>(plan.size()));
    spacing = std::clamp<nanoseconds>(spacing, milliseconds(1), milliseconds(25));
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    planned& pl = plan[i];  // its key moves into the probe
    probePtr p = pool_.make();
    p->tag = nextTag_++;
    p->due = t + static_cast<int64_t>(i) * spacing;
    p->setRequest(buildRequest(rt, rd, pl.ttl, pl.direct, pl.ip, p->tag));
    p->subs.push_back(sub{&rt, &rd, pl.ttl, pl.direct});
    p->key = std::move(pl.key);
    if (!p->key.empty() && !pl.direct && static_cast<size_t>(pl.ttl) < rt.sched.keys.lastTag.size())
      rt.sched.keys.lastTag[pl.ttl] = p->tag;
    if (!p->key.empty()) {
      // A newer probe under the same key takes the older one's place.
      auto it = shared_.find(shareKeyView{p->key.view(), p->key.hash});
      if (it != shared_.end())
        it->second = p;
      else
        shared_.emplace(p->key, p);
    }
    queue_.push(std::move(p));
    ++rd.unsent;
  }
  plan.clear();
  rd.building = false;
  if (rd.pending == 0) {
    rd.complete = true;
    finishRounds(rt);
  }
}

// ---------------------------------------------------------------- sending

void scheduler::countSent(WallTime now) {
  int64_t sec = std::chrono::floor<seconds>(now).time_since_epoch().count();
  secSlot& s = secs_[static_cast<size_t>(((sec % 8) + 8) % 8)];
  if (s.sec != sec) s = secSlot{sec, 0};
  ++s.count;
  ++stats_.sent;
}

double scheduler::pps(WallTime now) const {
  int64_t sec = std::chrono::floor<seconds>(now).time_since_epoch().count();
  uint64_t sum = 0;
  for (int64_t k = sec - 5; k < sec; ++k) {
    const secSlot& s = secs_[static_cast<size_t>(((k % 8) + 8) % 8)];
    if (s.sec == k) sum += s.count;
  }
  return static_cast<double>(sum) / 5.0;
}

std::optional<WallTime> scheduler::sendDue(WallTime now) {
  size_t sent = 0;
  while (!queue_.empty()) {
    if (WallTime due = queue_.topDue(); due > now) return due;
    // The rest is due now and goes out on the next pass, after the results
    // that came meanwhile.
    if (sent == kMaxSendsPerStep) return now;
    bucket_.refill(now);
    if (bucket_.tokens < 1) return bucket_.nextAt(now);
    bucket_.tokens -= 1;
    probePtr p = queue_.pop();
    if (p->subs.empty()) continue;
    p->sent = now;
    for (const sub& s : p->subs)
      if (s.rd && s.rd->unsent > 0) --s.rd->unsent;
    p->inflight = true;
    inflight_.emplace(p->tag, p);
    nanoseconds timeout = p->timeout() > nanoseconds(0) ? p->timeout() : nanoseconds(kDefaultTimeout);
    expiries_.push({now + timeout + kExpireGrace, p->tag});
    // Nearly every probe is answered long before it would expire: at a
    // high rate the entries of answered ones would fill the heap with
    // several seconds of every probe sent.
    if (expiries_.size() >= kCompactExpiriesAt && expiries_.size() > 2 * inflight_.size()) {
      expiries_.keepInflight(inflight_);
    }
    countSent(now);
    ++sent;
    Expected<void> ok = prober_ ? prober_->Send(p->request()) : Expected<void>(Fail(probe::kErrClosed));
    if (!ok) {
      inflight_.erase(p->tag);
      p->inflight = false;
      const Error& err = ok.error();
      bool unavailable = err.Is(probe::kErrUnavailable);
      for (const sub& s : p->subs)
        if (s.rt->err.empty() || unavailable) s.rt->err = probeErrorText(err, s.rt->cfg);
      hopResult res;
      res.lost = true;
      res.err = err;
      complete(*p, std::move(res), false);
    }
  }
  return std::nullopt;
}

void scheduler::expireInflight(WallTime now) {
  std::vector<probePtr> expired;
  while (!expiries_.empty() && expiries_.top().at < now) {
    auto it = inflight_.find(expiries_.top().tag);
    expiries_.pop();
    if (it == inflight_.end()) continue;  // answered or dropped meanwhile
    expired.push_back(std::move(it->second));
    inflight_.erase(it);
  }
  std::sort(expired.begin(), expired.end(), [](const probePtr& a, const probePtr& b) { return a->tag < b->tag; });
  for (probePtr& p : expired) {
    p->inflight = false;
    hopResult res;
    res.lost = true;
    complete(*p, std::move(res), true);
  }
  // Done entries older than any interval can no longer be joined; dropping
  // them only frees memory, so the full pass runs once a minute.
  if (IsZero(lastSharedSweep_) || now - lastSharedSweep_ >= kSharedSweepEvery || now < lastSharedSweep_) {
    lastSharedSweep_ = now;
    std::erase_if(shared_, [&](const auto& kv) { return kv.second->done && now - kv.second->due > kSharedKeep; });
    shrinkMapIfSparse(shared_);
    shrinkMapIfSparse(inflight_);
    shrinkVectorIfSparse(expiries_.items());
    queue_.shrink();
    pool_.trim();
  }
}

// ---------------------------------------------------------------- results

hopResult scheduler::resultFrom(const probe::Result& r, nanoseconds timeout) {
  hopResult h;
  h.ip = r.From.valid() && r.From.is4in6() ? r.From.Unmap() : r.From;
  h.rtt = std::round(std::chrono::duration<double, std::micro>(r.RTT).count()) / 1000.0;
  if (r.Kind == probe::kKindTTL)
    h.kind = kKindTTL;
  else if (r.Kind == probe::kKindReply)
    h.kind = kKindReply;
  else if (r.Kind == probe::kKindUnreach)
    h.kind = kKindUnreach;
  else if (r.Kind == probe::kKindRst)
    h.kind = kKindRst;
  else if (r.Kind == probe::kKindSynAck)
    h.kind = kKindSynAck;
  h.code = r.Code;
  h.mpls.assign(r.MPLS.begin(), r.MPLS.end());
  h.err = r.Err;
  if (h.kind != kKindNone) {
    if (timeout <= nanoseconds(0)) timeout = kDefaultTimeout;
    if (r.Late || r.RTT > timeout) {
      h.lost = true;
      h.late = true;
      h.rtt = 0;
    } else if (!h.ip.valid()) {
      h.lost = true;
    }
  } else {
    h.lost = true;
    h.ip = IpAddr();
    h.rtt = 0;
  }
  return h;
}

void scheduler::handleResult(const probe::Result& r) {
  auto it = inflight_.find(r.Tag);
  if (it == inflight_.end()) return;
  probePtr p = std::move(it->second);
  inflight_.erase(it);
  p->inflight = false;
  complete(*p, resultFrom(r, p->timeout()), true);
}

void scheduler::complete(probeRec& p, hopResult res, bool setErr) {
  p.done = true;
  // Only a shared probe is joined after its result came, so only it keeps
  // the result.
  const hopResult* kept = &res;
  if (!p.key.empty()) {
    p.res = std::move(res);
    kept = &p.res;
  }
  bool errText = setErr && kept->err && !kept->err->Is(probe::kErrClosed);
  // Delivering may record rounds; a round recorded here is never one that
  // a later subscriber of this probe waits for (one slot per target).
  for (sub& s : p.subs) {
    round* rd = s.rd;
    s.rd = nullptr;
    if (errText) s.rt->err = kept->err->message();
    if (rd) deliver(*s.rt, *rd, s.ttl, s.direct, *kept);
  }
  if (p.key.empty()) p.subs.clear();
}

void scheduler::deliver(targetRT& rt, round& rd, int ttl, bool direct, const hopResult& res) {
  if (rd.complete) return;
  roundSlot* s = rd.slot(ttl, direct);
  if (!s || s->filled) return;
  s->filled = true;
  s->res = res;
  if (--rd.pending == 0 && !rd.building) {
    rd.complete = true;
    finishRounds(rt);
  }
}

void scheduler::finishRounds(targetRT& rt) {
  auto& open = rt.sched.rounds;
  for (;;) {
    auto it = std::find_if(open.begin(), open.end(), [&](const auto& rd) { return rd->seq == rt.nextFinal; });
    if (it != open.end()) {
      if (!(*it)->complete) return;
      std::unique_ptr<round> rd = std::move(*it);
      open.erase(it);
      ++rt.nextFinal;
      if (hooks_.record) hooks_.record(rt, *rd, hooks_.now ? hooks_.now() : rd->t);
      // No probe refers to a complete round any more (every slot got its
      // one result), so it can serve as the next one.
      if (spareRounds_.size() < kSpareRounds) {
        rd->clear();
        spareRounds_.push_back(std::move(rd));
      }
      continue;
    }
    if (rt.nextFinal >= rt.seq) return;
    ++rt.nextFinal;
  }
}

void scheduler::dropTarget(targetRT& rt) {
  auto strip = [&](probeRec& p) {
    std::erase_if(p.subs, [&](const sub& s) { return s.rt == &rt; });
  };
  for (const probeQueue::entry& e : queue_.items()) {
    if (!e.p->queued) continue;
    strip(*e.p);
    if (e.p->subs.empty() && e.p->key.empty()) queue_.remove(e.p.get());
  }
  for (auto& [tag, p] : inflight_) strip(*p);
  for (auto& [key, p] : shared_)
    if (p->done) strip(*p);
  rt.sched.rounds.clear();
  rt.sched.keys = shareKeyCache{};  // its tags name subscriptions that are gone
  rt.nextFinal = rt.seq;
  rt.nextRound = WallTime{};
  index_.unplace(rt);
}

}  // namespace tarnd::core
