// The history of every target inside the engine: opening its store with
// the runtime record, rebuilding the ring, the rollups and the destination
// tracking from the files, and where each recorded round goes (ring, day
// file, rollups). Everything here runs under the engine lock; the store's
// own lock is taken inside its methods.
#include <algorithm>
#include <climits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/stats/trace_stats.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

// Rounds stamped more than this after the current time at start-up come
// from a clock that has since gone back.
constexpr int64_t kFutureSlackMs = 2000;
// A bucket is written once it has ended this long ago, so rounds that
// arrive late (slow probes) still fall into it.
constexpr int64_t kFlushDelayMs = 10'000;
// The window of the destination figures in lists and ticks.
constexpr int64_t kDestWindowMs = 600'000;

// An end for reads that should find everything (year 9999: file names
// stay well-formed).
constexpr int64_t kFarFutureMs = 253'402'300'800'000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The raw rounds of a store as the recorder's replay reads them: inclusive
// ends, wall times. With a future limit set, the first read also goes on
// past its end and notes whether a round stamped after the limit exists, so
// the day file is read once for both questions.
class StoreHistory final : public roundHistory {
 public:
  explicit StoreHistory(tstore& s, int64_t futureLimitMs = 0) : s_(s), limit_(futureLimitMs) {}
  bool sawFuture() const { return future_; }

  void readRaw(WallTime from, WallTime to, const std::function<void(const csample&)>& fn) override {
    int64_t end = UnixMillis(to);
    if (limit_ != 0) {
      const int64_t limit = std::exchange(limit_, 0);
      s_.readRaw(UnixMillis(from), kFarFutureMs, [&](const csample& cs) {
        if (cs.t <= end) {
          fn(cs);
        } else if (cs.t > limit) {
          future_ = true;
          return false;
        }
        return true;
      });
      return;
    }
    s_.readRaw(UnixMillis(from), end == INT64_MAX ? end : end + 1, [&](const csample& cs) {
      fn(cs);
      return true;
    });
  }
  std::optional<WallTime> oldestRaw() override {
    int64_t ms = s_.oldestRaw();
    if (ms == 0) return std::nullopt;
    return FromUnixMillis(ms);
  }

 private:
  tstore& s_;
  int64_t limit_;
  bool future_ = false;
};

aggregator::Emit ToStore(tstore& s) {
  return [&s](const aggRecord& rec) { s.appendAgg(rec); };
}

}  // namespace

std::string Engine::storeDirFor(const model::Target& t) const {
  if (opt_.Dir.empty() || t.Keep == model::kDiscard) return "";
  return opt_.Dir + "/targets/" + t.ID;
}

Expected<void> Engine::openStoreLocked(targetRT& rt, WallTime now) {
  TStoreOptions so;
  so.env = opt_.HistoryFiles;
  so.log = opt_.Log;
  Expected<std::unique_ptr<tstore>> st = openTStore(storeDirFor(rt.t), so);
  if (!st) return Fail(st.error());
  rt.store = std::shared_ptr<tstore>(std::move(*st));
  rt.recent = ring::forStore(rt.store->persistent());
  rt.agg = aggregator{};
  if (!rt.store->persistent()) return {};

  routeTable& table = *rt.sched.track.routes;
  rt.store->loadRoutes([&](route r) { table.load(std::move(r)); });
  rt.changes = rt.store->loadChanges();
  rt.comments = rt.store->loadComments();
  rt.commentsDirty = false;
  recoverTargetLocked(rt, now);
  return {};
}

void Engine::recoverTargetLocked(targetRT& rt, WallTime now) {
  tstore& st = *rt.store;
  const int64_t nowMs = UnixMillis(now);
  const int64_t limit = nowMs + kFutureSlackMs;
  std::vector<std::string> raws = st.files("raw-");
  bool future = !raws.empty() && raws.back() > rawName(dayStart(limit));
  if (!future) {
    // The usual case: one pass that replays and looks for rounds from the
    // future at the same time; only when it finds some is it undone.
    future = replayLocked(rt, now, limit);
    if (future) {
      rt.recent.clear();
      std::shared_ptr<routeTable> routes = rt.sched.track.routes;
      rt.sched.track = trackState{};
      rt.sched.track.routes = std::move(routes);
      rt.destTTL = 0;
      rt.lostStreak = 0;
      rt.lastRoute = 0;
      rt.lastSample = WallTime{};
    }
  }
  if (future) {
    auto [n, r] = st.setAsideAfter(nowMs);
    if (r) {
      opt_.Log(LogLevel::kWarn,
               fmt::format("{}: the clock is behind the stored data; {} rounds stamped after the current "
                           "time were set aside",
                           rt.t.Address, n));
    } else {
      opt_.Log(LogLevel::kWarn,
               fmt::format("{}: the stored data is stamped after the current time and could not be set "
                           "aside: {}",
                           rt.t.Address, r.error().message()));
    }
    replayLocked(rt, now, 0);
  }
  const int64_t oldest = st.oldestRaw();
  rt.firstData = oldest != 0 ? FromUnixMillis(oldest) : WallTime{};
  st.sync();
}

bool Engine::replayLocked(targetRT& rt, WallTime now, int64_t futureLimitMs) {
  tstore& st = *rt.store;
  const int64_t nowMs = UnixMillis(now);
  const int64_t oldest = st.oldestRaw();
  rt.agg = aggregator{};
  // Replay from the first round whose bucket was not yet written at some
  // level, but at least over the span of the ring.
  int64_t start = INT64_MAX;
  for (int l = 0; l < kAggLevels; ++l) {
    int64_t last = st.lastAgg(l);
    rt.agg.done[l] = last;
    start = std::min(start, last != 0 ? (last + kAggResolution[l]) * 1000 : oldest);
  }
  start = std::max(start, oldest);
  start = std::min(start, nowMs - kRingPersistentMaxMs);

  StoreHistory history(st, futureLimitMs);
  // Buckets closed by the replay end before now, so they stay valid even
  // when the replay is undone because of rounds from the future.
  aggregator::Emit emit = ToStore(st);
  roundRecorder::recoverTracking(
      rt, history, FromUnixMillis(start), now, std::chrono::milliseconds(kRingPersistentMaxMs),
      [&](const csample& cs, bool inRing) {
        rt.agg.add(cs, emit);
        if (inRing) rt.recent.push(cs);
      });
  return history.sawFuture();
}

void Engine::keepRoundLocked(targetRT& rt, const csample& cs) {
  rt.recent.push(cs);
  rt.store->appendSample(cs);
  rt.agg.add(cs, ToStore(*rt.store));
}

bool Engine::rewindLocked(targetRT& rt, WallTime now) {
  const int64_t nowMs = UnixMillis(now);
  if (rt.store->persistent()) {
    auto [n, r] = rt.store->setAsideAfter(nowMs);
    if (!r) {
      opt_.Log(LogLevel::kWarn,
               fmt::format("{}: the clock went back; could not set aside the data stamped after it: {}",
                           rt.t.Address, r.error().message()));
      return false;
    }
    opt_.Log(LogLevel::kWarn,
             fmt::format("{}: the clock went back by {}; {} rounds stamped after the new time were set "
                         "aside and recording continues",
                         rt.t.Address, humanDuration(rt.lastSample - now), n));
    rt.recent.clear();
    rt.agg = aggregator{};
    return true;
  }
  // Memory only: the ring is the history. Keep what is not after the new
  // time and rebuild the rollups from it (their records go nowhere).
  rt.recent.dropFrom(nowMs + 1);
  rt.agg = aggregator{};
  aggregator::Emit drop = [](const aggRecord&) {};
  rt.recent.forEach(INT64_MIN, INT64_MAX, [&](const csample& cs) { rt.agg.add(cs, drop); });
  opt_.Log(LogLevel::kWarn,
           fmt::format("{}: the clock went back; rounds stamped after the new time were dropped and "
                       "recording continues",
                       rt.t.Address));
  return true;
}

void Engine::recoverAfterRewindLocked(targetRT& rt, WallTime now) {
  if (rt.store->persistent()) {
    recoverTargetLocked(rt, now);
    return;
  }
  rt.recent.forEach(INT64_MIN, INT64_MAX, [&](const csample& cs) {
    roundRecorder::noteDst(rt, cs);
    roundRecorder::observeRound(rt, cs, false);
  });
}

void Engine::flushAggLocked(targetRT& rt, WallTime now) {
  rt.agg.flush(FloorDiv(UnixMillis(now) - kFlushDelayMs, 1000), ToStore(*rt.store));
}

void Engine::settleStoreLocked(targetRT& rt, WallTime now) {
  flushAggLocked(rt, now);
  if (rt.commentsDirty) {
    rt.store->saveComments(rt.comments, ++rt.commentsVersion);
    rt.commentsDirty = false;
  }
}

void Engine::closeStoreLocked(targetRT& rt, WallTime now) {
  settleStoreLocked(rt, now);
  rt.store->sync();
  rt.store->close();
}

Expected<void> Engine::reopenStoreLocked(targetRT& rt, WallTime now) {
  TStoreOptions so;
  so.env = opt_.HistoryFiles;
  so.log = opt_.Log;
  Expected<std::unique_ptr<tstore>> st = openTStore(storeDirFor(rt.t), so);
  if (!st) return Fail(st.error());
  closeStoreLocked(rt, now);
  rt.store = std::shared_ptr<tstore>(std::move(*st));
  ring resized = ring::forStore(rt.store->persistent());
  rt.recent.forEach(INT64_MIN, INT64_MAX, [&](const csample& cs) { resized.push(cs); });
  rt.recent = std::move(resized);
  if (!rt.store->persistent()) return {};
  // The rounds written from now on name routes that only memory knew while
  // the target kept no files: the folder gets every route it lacks, the
  // route changes and the comments as memory has them.
  std::set<int32_t> stored;
  rt.store->loadRoutes([&](route r) { stored.insert(r.id); });
  for (const routeRef& r : rt.sched.track.routes->all()) {
    if (!stored.count(r->id)) rt.store->appendRoute(*r);
  }
  rt.store->rewriteChanges(rt.changes, rt.store->changeMark());
  rt.commentsDirty = true;
  return {};
}

model::Hop Engine::destStatsLocked(const targetRT& rt, WallTime now) {
  return destStatsLocked(rt, now, std::chrono::milliseconds(kDestWindowMs));
}

model::Hop Engine::destStatsLocked(const targetRT& rt, WallTime now, std::chrono::milliseconds window) {
  const int64_t nowMs = UnixMillis(now);
  // Stored rounds never change, and the route table keeps every route.
  const routeTable& table = *rt.sched.track.routes;
  const RouteLookup routes = [&](int32_t id) { return table.get(id).get(); };
  destAcc a(routes);
  bool any = false;
  rt.recent.forEach(nowMs - window.count(), nowMs + 1, [&](const csample& cs) {
    any = true;
    a.add(cs);
  });
  if (!any) return {};
  return a.hop();
}

model::Hop Engine::destBriefLocked(const targetRT& rt, WallTime now) {
  const int64_t nowMs = UnixMillis(now);
  return totalsHop(rt.recent.destIn(nowMs - kDestWindowMs, nowMs + 1), 0);
}

}  // namespace tarnd::core
