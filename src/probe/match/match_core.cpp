#include "probe/match/match_core.h"

#include <utility>

#include "base/thread_name.h"
#include "probe/errors.h"
#include "probe/result.h"

namespace tarnd::probe {
namespace {

// How far the earliest deadline may move later before the sweeper's timer
// follows it. Probes sent together have deadlines within microseconds of
// each other; answering them one by one then costs no timer call each, and
// the timer fires at most this early, once, before a probe that is due.
constexpr std::chrono::nanoseconds kRetimeSlack = std::chrono::milliseconds(1);

// The results a thread holds inside a matchCore::batch.
struct heldResults {
  matchCore* core = nullptr;
  // While this is not empty, the thread owns one in-flight count for the whole lot.
  std::vector<Result> rs;
};
thread_local heldResults tHeld;

}  // namespace

// A batch inside another on the same thread does nothing, and the outermost one flushes. The state
// is per thread, so a batch must end on the thread that began it.
matchCore::batch::batch(matchCore& core) : core_(tHeld.core ? nullptr : &core) {
  if (core_) tHeld.core = core_;
}

matchCore::batch::~batch() {
  if (!core_) return;
  core_->flushHeld();
  tHeld.core = nullptr;
}

// The count is given up only after the push; otherwise close() could shut the outbox with these
// results still outside it.
void matchCore::flushHeld() {
  if (tHeld.rs.empty()) return;
  out_.pushAll(tHeld.rs);
  tHeld.rs.clear();
  leaveInflight();  // the count taken when the first result was held
}

WallTime WallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

matchCore::matchCore(std::chrono::nanoseconds late, std::shared_ptr<ResultQueue> results,
                     WallClock now, std::chrono::nanoseconds grace)
    : late_(late), now_(std::move(now)), out_(std::move(results), grace) {
  byKey_.reserve(4096);
}

matchCore::~matchCore() { close(); }

void matchCore::start() {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  out_.start();
  sweeper_ = std::jthread([this](std::stop_token st) {
    NameThread("probe-sweeper");
    loop(st);
  });
}

// Registers nothing yet. With a timeout of 1000 ms and 200 ms for late answers, the probe stays
// matchable for 1200 ms, and an answer at 1100 ms is delivered marked late.
pendingPtr matchCore::newPending(Request req) const {
  auto p = std::make_shared<pending>();
  p->sent = now_();
  p->timeout = req.Timeout;
  p->final = p->sent + req.Timeout + late_;
  p->req = std::move(req);
  return p;
}

Expected<void> matchCore::add(const pendingPtr& p) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(kErrClosed);
  for (const matchKey& k : p->keys) {
    if (byKey_.contains(k)) return std::unexpected(kErrKeyInUse);
  }
  for (const matchKey& k : p->keys) byKey_.emplace(k, p.get());
  heapPush(p);
  if (p->idx == 0) retimeLocked();
  return {};
}

Expected<uint16_t> matchCore::addWithSeq(seqAlloc& alloc, const pendingPtr& p,
                                         const std::function<matchKey(uint16_t)>& key_for) {
  // The search and add() lock separately, so another sender can take the key in between. That
  // costs another attempt, up to the limit; a closed core ends the loop at once.
  for (int attempt = 1;; ++attempt) {
    auto n = alloc.take([&](uint16_t v) { return !busy(key_for(v)); });
    if (!n) return Fail("probe: every sequence number is in use");
    p->keys.assign(1, key_for(*n));
    auto added = add(p);
    if (added) return *n;
    if (!added.error().Is(kErrKeyInUse) || attempt >= kAddAttempts) {
      return std::unexpected(added.error());
    }
  }
}

Expected<uint16_t> matchCore::addParis(seqAlloc& alloc, const pendingPtr& p, const IpAddr& dst,
                                       uint16_t sport, uint16_t dport) {
  const bool v4 = addrKey(dst).is4();
  auto keys_for = [&](uint16_t n, keyList& out) {
    out.clear();
    out.push_back(udpKey(dst, sport, dport, n));
    // The sender repeats n in the IPv4 identification, for routers that
    // rewrite or do not quote the UDP checksum.
    if (v4) out.push_back(udpKey(dst, sport, dport, kIPIDKeyBase + n));
  };
  // A scratch list, so the search does not touch the probe's own keys until a value is chosen.
  keyList probe_keys;
  for (int attempt = 1;; ++attempt) {
    auto n = alloc.take([&](uint16_t v) {
      // 0 means "no checksum" in UDP and 0xFFFF is its other encoding.
      if (v == 0 || v == 0xFFFF) return false;
      keys_for(v, probe_keys);
      // Both IPv4 keys must be free, or an answer matched by identification could belong to
      // another probe.
      for (const matchKey& k : probe_keys) {
        if (busy(k)) return false;
      }
      return true;
    });
    if (!n) return Fail("probe: every Paris checksum value is in use");
    keys_for(*n, p->keys);
    auto added = add(p);
    if (added) return *n;
    if (!added.error().Is(kErrKeyInUse) || attempt >= kAddAttempts) {
      return std::unexpected(added.error());
    }
  }
}

void matchCore::restamp(std::span<pending* const> ps, WallTime at) {
  // Under the lock: an answer reads `sent` after finishing its probe here.
  std::lock_guard lock(mu_);
  // Only the base of the round-trip time moves. The deadline stays as it was, so the heap order
  // remains valid.
  for (pending* p : ps) {
    if (!p->done) p->sent = at;
  }
}

bool matchCore::busy(const matchKey& key) const {
  std::lock_guard lock(mu_);
  return byKey_.contains(key);  // finished probes leave the map at once
}

bool matchCore::answer(std::span<const matchKey> keys, const answerInfo& info) {
  pendingPtr taken;
  {
    std::lock_guard lock(mu_);
    for (const matchKey& k : keys) {
      auto it = byKey_.find(k);
      if (it == byKey_.end()) continue;
      pending* p = it->second;
      if (p->done) continue;
      // A quote naming another destination is not this probe's answer; without a quoted
      // destination the check is skipped.
      if (p->checkDst && info.QuotedDst.valid() &&
          addrKey(info.QuotedDst) != addrKey(p->req.Dst)) {
        continue;
      }
      taken = finishLocked(p);
      // Counted before the mutex is released, so a close that follows cannot miss this result.
      inflight_.fetch_add(1);
      break;
    }
    if (!taken) {
      ++unmatched_;
      return false;
    }
  }
  deliver(taken, info);
  leaveInflight();
  return true;
}

bool matchCore::complete(const pendingPtr& p, const answerInfo& info) {
  {
    std::lock_guard lock(mu_);
    if (p->done) return false;
    finishLocked(p.get());
    inflight_.fetch_add(1);
  }
  deliver(p, info);
  leaveInflight();
  return true;
}

void matchCore::sweep(WallTime now) {
  std::vector<pendingPtr> due;
  {
    std::lock_guard lock(mu_);
    while (!h_.empty() && h_.front()->final <= now) {
      due.push_back(finishLocked(h_.front().get(), false));
    }
    retimeLocked(true);
    if (due.empty()) return;
    inflight_.fetch_add(1);
  }
  deliverAll(due, kKindTimeout, std::nullopt);
  leaveInflight();
}

void matchCore::leaveInflight() {
  // The old value 1 means the count just reached zero. close() sets its flag before reading the
  // count, so either it sees zero or this thread sees the flag and wakes it.
  if (inflight_.fetch_sub(1) == 1 && closing_.load()) inflight_.notify_all();
}

void matchCore::close() {
  std::vector<pendingPtr> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const pendingPtr& p : h_) {
      p->done = true;
      p->idx = -1;
    }
    taken.swap(h_);
    decltype(byKey_)().swap(byKey_);
  }
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    timer_.Interrupt();
    sweeper_.join();
  }
  deliverAll(taken, kKindError, kErrClosed);
  // Results that answers took just before the close are still on their way
  // to the outbox; they are short (no waiting on anyone), so wait for them.
  closing_.store(true);
  if (tHeld.core == this) flushHeld();  // our own held results count too
  for (int n; (n = inflight_.load()) != 0;) inflight_.wait(n);
  out_.close();
}

bool matchCore::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

uint64_t matchCore::unmatched() const {
  std::lock_guard lock(mu_);
  return unmatched_;
}

size_t matchCore::outstanding() const {
  std::lock_guard lock(mu_);
  return h_.size();
}

void matchCore::loop(std::stop_token stop) {
  // The timer is kept at the earliest deadline by whoever changes it, so
  // this thread sleeps through probes that are answered in time.
  while (timer_.Wait() && !stop.stop_requested()) {
    sweeperWakes_.fetch_add(1, std::memory_order_relaxed);
    sweep(now_());
  }
}

void matchCore::retimeLocked(bool exact) {
  if (h_.empty()) {
    if (timerAt_ != WallTime::max() || exact) timer_.Disarm();
    timerAt_ = WallTime::max();
    return;
  }
  const WallTime next = h_.front()->final;
  // An earlier deadline must be followed; a later one only when the timer
  // would otherwise fire well before anything is due.
  if (exact || next < timerAt_ || next - timerAt_ > kRetimeSlack) {
    timer_.ArmIn(next - now_());
    timerAt_ = next;
  }
}

pendingPtr matchCore::finishLocked(pending* p, bool retime) {
  p->done = true;
  for (const matchKey& k : p->keys) {
    auto it = byKey_.find(k);
    if (it != byKey_.end() && it->second == p) byKey_.erase(it);
  }
  if (p->idx < 0) return nullptr;
  const bool earliest = p->idx == 0;
  pendingPtr taken = heapRemove(p->idx);
  if (earliest && retime) retimeLocked();
  return taken;
}

void matchCore::deliver(const pendingPtr& p, const answerInfo& info) {
  // Emptied before the call, so the callback runs at most once.
  if (p->release) std::exchange(p->release, nullptr)();
  if (tHeld.core == this) {
    // Held until the batch ends; close() waits for it meanwhile.
    if (tHeld.rs.empty()) inflight_.fetch_add(1);
    tHeld.rs.push_back(buildResult(*p, info));
    return;
  }
  out_.push(buildResult(*p, info));
}

void matchCore::deliverAll(const std::vector<pendingPtr>& ps, std::string_view kind,
                           const std::optional<Error>& err) {
  if (ps.empty()) return;
  answerInfo info;
  info.Kind = kind;
  info.Err = err;
  std::vector<Result> rs;
  rs.reserve(ps.size());
  for (const pendingPtr& p : ps) {
    if (p->release) std::exchange(p->release, nullptr)();
    rs.push_back(buildResult(*p, info));
  }
  out_.pushAll(rs);
}

Result matchCore::buildResult(pending& p, const answerInfo& info) const {
  Result r;
  r.Tag = p.req.Tag;
  r.TTL = p.req.TTL;
  r.Kind = info.Kind;
  r.Sent = p.sent;
  if (r.Kind == kKindError) {
    r.Err = info.Err ? *info.Err : Error("probe: unknown error");
    return r;
  }
  if (r.Kind == kKindTimeout) return r;
  r.From = info.From;
  r.Code = info.Code;
  r.MTU = info.MTU;
  r.ReplyTTL = info.ReplyTTL;
  r.MPLS = info.MPLS;
  using std::chrono::nanoseconds;
  WallTime at = IsZero(info.At) ? now_() : info.At;
  nanoseconds d = at - p.sent;
  if (!IsZero(info.Stamp)) {
    // The kernel's receive time is closer to the wire than ours, but only
    // believable when it is not later than our own reading (plus slack for
    // clock granularity).
    nanoseconds e = info.Stamp - p.sent;
    // With our reading at 20 ms, a kernel time of 19.8 ms is used, while 22 ms exceeds the limit
    // of 21.02 ms and is ignored.
    if (e > nanoseconds::zero() && e <= d + d / 1000 + std::chrono::milliseconds(1)) d = e;
  }
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  r.RTT = d;
  // Exactly the timeout is still on time. From ambiguousAfter on, an answer counts as late unless
  // the probe is marked sole; zero turns that rule off.
  r.Late = d > p.timeout || (p.ambiguousAfter > nanoseconds::zero() && d >= p.ambiguousAfter &&
                             !p.sole.load(std::memory_order_acquire));
  return r;
}

void matchCore::heapPush(pendingPtr p) {
  int i = static_cast<int>(h_.size());
  p->idx = i;
  h_.push_back(std::move(p));
  heapSiftUp(i);
}

pendingPtr matchCore::heapRemove(int i) {
  int last = static_cast<int>(h_.size()) - 1;
  if (i != last) heapSwap(i, last);
  pendingPtr p = std::move(h_.back());
  h_.pop_back();
  p->idx = -1;
  if (i != last) {
    // The element moved in from the end may come from another branch and be smaller than its new
    // parent, so both directions are tried; at most one moves it.
    heapSiftDown(i);
    heapSiftUp(i);
  }
  return p;
}

void matchCore::heapSiftUp(int i) {
  while (i > 0) {
    int parent = (i - 1) / 2;
    if (!heapLess(i, parent)) break;
    heapSwap(i, parent);
    i = parent;
  }
}

void matchCore::heapSiftDown(int i) {
  int n = static_cast<int>(h_.size());
  for (;;) {
    int l = 2 * i + 1;
    if (l >= n) break;
    int m = l;
    // The smaller child must rise, or it would end up below its larger sibling.
    if (l + 1 < n && heapLess(l + 1, l)) m = l + 1;
    if (!heapLess(m, i)) break;
    heapSwap(i, m);
    i = m;
  }
}

void matchCore::heapSwap(int i, int j) {
  std::swap(h_[i], h_[j]);
  // The stored positions let a probe be removed from the middle without a search, so they must
  // follow each swap.
  h_[i]->idx = i;
  h_[j]->idx = j;
}

}  // namespace tarnd::probe
