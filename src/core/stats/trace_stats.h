// Per-hop statistics of a target's recorded rounds: the hop table of a
// window (computeTrace) and the statistics of the destination or one TTL.
//
// Pure functions of their inputs. Rounds are in ascending time. Routes are
// found through a RouteLookup that the caller provides (normally over the
// target's route table or a snapshot of it); the routes it returns must stay
// valid and unchanged for the duration of the call.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/ip_addr.h"
#include "core/history/route.h"
#include "core/history/sample.h"
#include "core/stats/hop_acc.h"
#include "model/hop.h"

namespace tarnd::core {

// The route with this id, or nullptr when it is unknown.
using RouteLookup = std::function<const route*(int32_t id)>;

// The address of one entry of `round`, or nullptr when none is known.
// `rt` is the round's route (nullptr when it has none); `direct` says the
// entry is a direct ping. The pointer refers into `round` or `*rt`.
const IpAddr* ipOf(const csample& round, const chop& entry, const route* rt, bool direct);

// A RouteLookup that asks again only when the id changes: rounds come in
// long runs on the same route. `routes` must outlive it.
class routeMemo {
 public:
  explicit routeMemo(const RouteLookup& routes) : routes_(routes) {}
  const route* get(int32_t id) {
    if (id != id_) {
      id_ = id;
      rt_ = id != 0 && routes_ ? routes_(id) : nullptr;
    }
    return rt_;
  }

 private:
  const RouteLookup& routes_;
  int32_t id_ = 0;
  const route* rt_ = nullptr;
};

struct TraceOptions {
  // Mark hops that stopped answering while deeper hops went on answering:
  // silent for at least `expireAgeMs` and outrun at least `expireRounds`
  // times by a deeper answer.
  bool expire = false;
  int64_t expireAgeMs = 300'000;
  int expireRounds = 15;
  // The target probes only its final hop: the table is the destination row.
  bool finalOnly = false;
};

// The hop table of `rounds`: one row per TTL that was probed below the
// destination, then the destination row (flagged Dst). Empty for no rounds.
std::vector<model::Hop> computeTrace(std::span<const csample> rounds, const RouteLookup& routes,
                                     const TraceOptions& opts);

// The hop table built one round at a time, oldest first, for callers that
// decode rounds one by one instead of gathering them: add(r) for each round
// (which need not outlive the call), then hops() once. Gives what
// computeTrace gives for the same rounds. `routes` must outlive the
// accumulator; `expectRounds` only sizes its lists.
class traceAcc {
 public:
  traceAcc(const RouteLookup& routes, const TraceOptions& opts, size_t expectRounds = 0);
  void add(const csample& round);
  std::vector<model::Hop> hops();

 private:
  // One TTL of the table.
  struct ttlSlot {
    bool used = false;
    acc a;
    int64_t lastAnswered = INT64_MIN;  // round time of the newest answer
  };
  ttlSlot& slot(std::vector<ttlSlot>& v, int ttl, size_t expect);

  routeMemo routes_;
  TraceOptions opts_;
  size_t expect_;
  std::vector<ttlSlot> slots_;   // by TTL, 0 … 255: no bounds checks
  std::vector<ttlSlot> direct_;  // only `used` and `a` matter
  acc dest_;
  int e_ = 0;  // TTL of the newest answered destination entry (full rounds)
  int g_ = 0;  // deepest lost destination entry since then
  int f_ = 0;  // deepest answered TTL
  IpAddr newestDstAddr_;
  // Per full round: its time and deepest answered TTL, for expiry.
  std::vector<std::pair<int64_t, int>> full_;
  size_t rounds_ = 0;
  int64_t first_ = 0;  // time of the oldest round
  int64_t newest_ = 0;
  int32_t newestRoute_ = 0;
};

// The destination's statistics over every round's last destination entry.
model::Hop destStats(std::span<const csample> rounds, const RouteLookup& routes);

// The destination's statistics built one round at a time, oldest first, for
// callers that read rounds where they are held instead of gathering them:
// add(r) for each round, then hop() once. Gives what destStats gives for
// the same rounds. `routes` must outlive the accumulator.
class destAcc {
 public:
  explicit destAcc(const RouteLookup& routes, size_t expectRounds = 0);
  void add(const csample& round);
  model::Hop hop();

 private:
  routeMemo routes_;
  acc a_;
  int ttl_ = 0;
};

// The statistics of one TTL over the full rounds; TTL 0 is destStats.
model::Hop hopStats(std::span<const csample> rounds, const RouteLookup& routes, int ttl);

}  // namespace tarnd::core
