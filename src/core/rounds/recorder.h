// roundRecorder: turns complete rounds into recorded samples and routes.
//
// For each round, in round order, it decides the TTL at which the destination
// answered and how the target's known destination TTL moves, builds the
// compact record (csample), interns the path in the target's route table,
// detects route changes and keeps the destination-answer bookkeeping. The
// ring, the day files, the rollups, the alerts and the events are reached
// through hooks, so the recorder depends on none of them.
//
// Thread safety: called under the engine lock only; hooks run with it held.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/log.h"
#include "base/wall_time.h"
#include "core/history/sample.h"
#include "core/rounds/round.h"
#include "core/rounds/route_table.h"
#include "core/targets/target_rt.h"
#include "model/sample.h"

namespace tarnd::core {

inline constexpr std::string_view kClockBehindError =
    "the clock is behind the recorded data; rounds are not recorded until it catches up";

// Where recorded rounds go. Every hook may be empty.
struct recordHooks {
  LogFunc log;
  // A route interned for the first time (append it to the store, look up
  // the names of its hops).
  std::function<void(targetRT&, const route&)> newRoute;
  // A recorded round: ring, store, rollups. Called before the bookkeeping.
  std::function<void(targetRT&, const csample&)> keep;
  // A route change (append it to the store, emit "route").
  std::function<void(targetRT&, const model::RouteChange&)> routeChange;
  // The alert evaluation of a recorded round.
  std::function<void(targetRT&, const csample&)> evaluate;
  // Emit "sample" for the round at `t`.
  std::function<void(targetRT&, WallTime t)> sampleEvent;
  // The wall clock went back behind recorded rounds: set the data stamped
  // after `now` aside (store) or drop it (memory), and log. False when that
  // failed and nothing may change.
  std::function<bool(targetRT&, WallTime now)> rewind;
  // After a successful rewind, once the recorder cleared its bookkeeping
  // (clearTracking): rebuild it from the rounds that were kept (see
  // recoverTracking).
  std::function<void(targetRT&, WallTime now)> recover;
};

// The stored rounds of one target, read in time order.
class roundHistory {
 public:
  virtual ~roundHistory() = default;
  // Calls fn for every raw round with from <= t <= to, oldest first.
  virtual void readRaw(WallTime from, WallTime to, const std::function<void(const csample&)>& fn) = 0;
  // The time of the oldest raw round, if any.
  virtual std::optional<WallTime> oldestRaw() = 0;
};

// The entry of a slot: TTL clamped to 0 … 255; lost (and late) without time,
// or answered with the code clamped and the time in whole microseconds
// (0.5 up, 1 … 2^32-1).
chop chopOf(const roundSlot* s, int ttl);

// True when every address of `r` equals the one at the same TTL of `prev`
// and `r` has fewer addresses.
bool truncates(const route& r, const route& prev);

// One model::Hop per TTL up to the route's destination TTL (all entries when
// it is 0), with ttl, ip and dst only.
std::vector<model::Hop> routeHops(const route& r);

// Whether a "sample" event of rt may go out at `now` (wall time): none went
// out yet, the last one is at least a second old, or the clock went back.
bool sampleEventDue(const targetRT& rt, WallTime now);

// The last route of rt, or nullptr. targetRT::lastRoute (an id) is the
// truth; the cached reference follows it.
routeRef lastRouteOf(targetRT& rt);

class roundRecorder {
 public:
  explicit roundRecorder(recordHooks hooks) : hooks_(std::move(hooks)) {}

  // Records a complete round of `rt`; `now` is the current wall time.
  void recordRound(targetRT& rt, const round& rd, WallTime now);
  // Stores a built round (see recordRound) with its route.
  void storeRound(targetRT& rt, csample cs, const routeRef& r, WallTime now);
  // Destination-answer bookkeeping of one round.
  static void noteDst(targetRT& rt, const csample& cs);
  // Replays a stored round into the bookkeeping without recording it.
  static void observeRound(targetRT& rt, const csample& cs, bool skipDetector);
  // Clears what a rewind of the wall clock invalidates.
  static void clearTracking(targetRT& rt);

  // After the route file was loaded into rt's route table: replays the raw
  // rounds from `start` to `now` (noteDst; observeRound for those within
  // `ringSpan` of now, also handed to `replayed`), reserves the highest route
  // id seen, and looks up to 24 h further back for the last destination
  // answer when the replay saw none.
  static void recoverTracking(targetRT& rt, roundHistory& h, WallTime start, WallTime now,
                              std::chrono::nanoseconds ringSpan,
                              const std::function<void(const csample&, bool inRing)>& replayed);

 private:
  void rewindTarget(targetRT& rt, WallTime now);

  recordHooks hooks_;
  route path_;  // scratch of recordRound: the round's path before it is interned
};

}  // namespace tarnd::core
