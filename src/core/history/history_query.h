// History queries over a tsnap: the hop table of a window (from raw rounds
// or rebuilt from rollups), a chart series of one hop, and the round that
// shows the route in use at a moment.
//
// All functions are pure apart from reading the snapshot's store; they run
// on the caller's thread without the engine lock and may run concurrently
// with recording. Times are Unix milliseconds unless named otherwise.
// Name, AS and alias decoration of the returned hops is left to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <set>
#include <vector>

#include "base/error.h"
#include "core/history/tsnap.h"
#include "model/records.h"

namespace tarnd::core {

// Longer windows are answered from rollups on a target with a store on disk.
inline constexpr int64_t kTraceRawMaxMs = 21'600'000;
inline constexpr int kTimelineDefaultPoints = 600;
inline constexpr int kTimelineMaxPoints = 5'000;
inline constexpr int64_t kDefaultWindowMs = 600'000;

// Returned by timelineWindow for a window whose end is not after its start.
extern const Error kErrEmptyRange;  // "the time range is empty"

// The window of a query as the app sends it; zero times are absent.
struct Focus {
  int64_t From = 0;
  int64_t To = 0;
  double Seconds = 0;
  bool All = false;
};

// (from, to) of `f`: to defaults to now + 1 ms; from to `created` (when All
// and set and not after to), else To − Seconds, else to − 10 minutes.
std::pair<int64_t, int64_t> focusWindow(const Focus& f, int64_t nowMs, int64_t createdMs);

// The value at which the weights, summed over the values in ascending order,
// reach q × their total; the largest value when rounding keeps it below; 0
// for no values.
double weightedMedian(std::span<const double> values, std::span<const double> weights, double q);

// The level whose data serves a series starting at `from` with points of
// `stepMs`: -1 (raw rounds) or 0..2. The coarsest level no longer than the
// step, moved to coarser levels until one whose data reaches back to from.
int levelFor(const tsnap& snap, int64_t from, int64_t stepMs);

// The rollups of `level` whose buckets start in [from rounded down to the
// level, to) (Unix ms; a bucket starting at `to` lies outside the window),
// then the level's open bucket when it lies after them and starts before to.
std::vector<aggRecord> aggRecords(const tsnap& snap, int level, int64_t from, int64_t to);

// Sums rollup records into per-series statistics.
class rollupGrid {
 public:
  void add(const aggRecord& rec);
  // One row per TTL below the destination of the last record's route (all
  // TTLs when it has none), then the destination row; Cur is -1.
  std::vector<model::Hop> hops(const tsnap& snap) const;
  int64_t total() const { return total_; }  // rounds of the destination series
  size_t routes() const { return routes_.size(); }

 private:
  struct hopSum {
    int64_t count = 0, lost = 0;
    double sum = 0, min = 0, max = 0, jsum = 0;  // ms
    int64_t jn = 0;
    bool any = false;  // some answered round seen
    std::vector<double> p50s, p95s, weights;
  };
  std::map<int, hopSum> series_;
  std::set<int32_t> routes_;
  std::optional<aggRecord> last_;
  int64_t total_ = 0;
};

struct RollupTraceResult {
  std::vector<model::Hop> hops;
  int64_t samples = 0;
  int64_t routes = 0;
};

// The hop table of [from, to) rebuilt from rollups of the level the window
// calls for (at least one minute).
RollupTraceResult traceFromRollups(const tsnap& snap, int64_t from, int64_t to);
// The hop table of [from, to) from `level`, moving to a coarser level for
// the older part when the window holds 20,000 or more of its buckets.
std::vector<model::Hop> rollupTrace(const tsnap& snap, int level, int64_t from, int64_t to);

// The trace of [from, to) for target `id`: raw rounds up to six hours (or on
// a memory-only target), rollups beyond. Route is never absent.
model::Trace traceWindow(const tsnap& snap, const std::string& id, int64_t from, int64_t to);

struct TimelineWindow {
  int64_t from = 0, to = 0;
  int points = kTimelineDefaultPoints;
};
// Resolves the defaults of a chart request (zero = absent) against now;
// kErrEmptyRange when to is not after from.
[[nodiscard]] Expected<TimelineWindow> timelineWindow(int64_t from, int points, int64_t to,
                                                      int64_t nowMs);
// `w.points` points of series `ttl` (0: the destination) over the window.
std::vector<model::Point> timeline(const tsnap& snap, int ttl, const TimelineWindow& w);

// The newest round at or before t that is not final-only: from the
// snapshot's ring (taken over [t − 2 h, t + 1 ms)), else from the raw files
// one day at a time over at most 7 days back. nullopt when none.
std::optional<csample> routeRoundAt(const tsnap& snap, int64_t t);

}  // namespace tarnd::core
