// tsnap: a consistent copy of one target, taken by the engine under its
// lock, over which the history queries then run without any lock; and
// rollupPart, one stretch of a window served by one rollup level.
//
// Everything in a snapshot is a copy or a shared read-only reference; it
// never changes after it is taken. Reads go to the ring rounds it holds
// (still packed: decoded as they are read, after the lock), the store's
// files (the store lock is taken only to flush) and the open rollup buckets
// captured as records.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "core/history/agg.h"
#include "core/history/ring.h"
#include "core/history/tstore.h"
#include "core/stats/trace_stats.h"
#include "model/records.h"

namespace tarnd::core {

// At most this many rounds are read one by one for one window; the newest win.
inline constexpr size_t kMaxWindowRounds = 400'000;

class rollupPart;

struct tsnap {
  model::Target t;
  model::Config cfg;
  IpAddr dst;            // current destination; invalid when unknown
  RouteLookup routes;    // over the target's route table; must outlive queries
  std::shared_ptr<tstore> store;  // null or memory-only: nothing on disk
  ringWindow ring;       // ring rounds inside the requested window
  int64_t ringFrom = 0;  // Unix ms of the oldest round in the whole ring; 0 if empty
  std::vector<model::RouteChange> changes;
  std::vector<model::Comment> comments;
  std::array<std::optional<aggRecord>, kAggLevels> partial;  // open buckets
  WallTime first;        // Created, or the oldest stored round when earlier
  std::map<std::string, std::string> aliases;  // IP text -> alias
  // Settings and clock read when the snapshot was taken.
  int64_t keepRawDays = model::kDefaultKeepRawDays;
  int64_t keepDays = model::kDefaultKeepDays;
  int64_t nowMs = 0;

  bool persistent() const { return store && store->persistent(); }
  // The rounds of [from, to) (Unix ms) in time order: from the raw files up
  // to the ring, then the ring. The flag is set when older rounds had to be
  // dropped to stay within kMaxWindowRounds.
  std::pair<std::vector<csample>, bool> rounds(int64_t from, int64_t to) const;
  // The ring's rounds, to be read one at a time, when they alone are those
  // of rounds(from, …) (nothing to read from files, nothing dropped);
  // nullptr otherwise.
  const ringWindow* ringRounds(int64_t from) const;
  // The rollup stretches covering [from, to) (Unix ms), oldest first: the
  // finest level covers the newest stretch, each coarser one the time
  // before, as far back as its files reach.
  std::vector<rollupPart> rollupParts(int64_t from, int64_t to) const;
  // `ms` rounded up to the resolution of the finest level whose files reach
  // back to it; 0 when none does.
  int64_t rollupBoundary(int64_t ms) const;
};

class rollupPart {
 public:
  rollupPart(const tsnap* snap, int level, int64_t from, int64_t to)
      : snap_(snap), level_(level), from_(from), to_(to) {}
  int level() const { return level_; }
  int64_t from() const { return from_; }  // Unix seconds
  int64_t to() const { return to_; }
  int64_t res() const { return kAggResolution[level_]; }
  // fn(rec) for each stored record with from <= start < to, in time order,
  // then the level's open bucket when it lies in the range after them,
  // until fn returns false. The snapshot must outlive the part.
  void read(const std::function<bool(const aggRecord&)>& fn) const;

 private:
  const tsnap* snap_;
  int level_;
  int64_t from_, to_;
};

}  // namespace tarnd::core
