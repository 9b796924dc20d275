// scheduler: turns the engine's targets into probes and complete rounds.
//
// Every target gets a round once per interval at its own phase; a round
// plans one probe per TTL (or one probe at the destination for
// final-hop-only targets, plus direct pings to chosen hops). Targets whose
// last routes share the same first hops share identical probes. Probes of a
// round are spread over the interval and sent under one global rate limit;
// results are matched back by tag and complete rounds are handed to the
// record hook strictly in the order they were started.
//
// A step looks only at the targets that are due or that changed: the
// scheduler keeps the tracked targets in a due index (a heap by next round
// time), so the host tells it about every target (track) and about every
// change of a target's pause, address, interval or phase (track again, or
// dropTarget).
//
// Thread safety: none; every call is made under the engine lock. The
// prober's Send is called from stepLocked and must return at once.
// Lifetime: a tracked target leaves the index when it is destroyed, but its
// probes must be dropped first (dropTarget).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/wall_time.h"
#include "core/sched/due_index.h"
#include "core/sched/node_recycler.h"
#include "core/sched/probe_rec.h"
#include "core/sched/token_bucket.h"
#include "core/targets/target_rt.h"
#include "model/settings.h"
#include "probe/caps.h"
#include "probe/prober.h"
#include "probe/result.h"

namespace tarnd::core {

struct schedHooks {
  LogFunc log;
  // The current wall time, for rounds completed by results.
  std::function<WallTime()> now;
  // The first address of the named interface of the wanted family that is
  // not link-local; invalid when none. Called per probe of a target with an
  // interface name set, so the host caches what it looks up.
  std::function<IpAddr(const std::string& name, bool v4)> interfaceAddr;
  // A complete round, in round order per target.
  std::function<void(targetRT&, const round&, WallTime now)> record;
};

class scheduler {
 public:
  explicit scheduler(schedHooks hooks);
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  // The prober probes go to (nullptr: none); its capabilities decide Paris.
  void setProber(probe::Prober* p, const probe::Caps& caps);
  // Rate limit and sharing; taken from the settings on every step.
  void applySettings(const model::Settings& s);

  // Tracks `rt` (when not yet) and has the next step look at it again: a
  // target without a placed round (nextRound zero) is placed by its phase,
  // a paused one rests until it is tracked again, one without an address
  // is looked at every step until it has one. Call it when a target is
  // added and whenever its pause, address, interval or phase changes.
  void track(targetRT& rt);
  bool tracks(const targetRT& rt) const { return index_.tracks(rt); }
  size_t tracked() const { return index_.size(); }

  // Starts the due rounds of the tracked targets and sends due probes; the
  // earliest time something is due next, or nullopt when nothing is
  // scheduled.
  std::optional<WallTime> stepLocked(WallTime now);
  // Completes the probe with the result's tag; unknown tags are ignored.
  void handleResult(const probe::Result& r);
  // Forgets the target's probes and open rounds (pause, change, reset,
  // removal, new address) and tracks it again.
  void dropTarget(targetRT& rt);
  // Probes sent per second, the mean of the 5 whole seconds before now.
  double pps(WallTime now) const;

  struct counters {
    uint64_t sent = 0;           // probes handed to the prober
    uint64_t coalesced = 0;      // slots served by another target's probe
    uint64_t overscheduled = 0;  // rounds not started because they came too late
  };
  const counters& stats() const { return stats_; }
  size_t queued() const { return queue_.size(); }
  size_t inflight() const { return inflight_.size(); }
  // Expiry entries held, of probes in flight and of some answered since.
  size_t expiriesHeld() const { return expiries_.size(); }
  size_t shared() const { return shared_.size(); }

  // Exposed for tests.
  std::string probeClass(const targetRT& rt) const;
  std::vector<std::string> prefixKeys(targetRT& rt, int n);
  std::string directKey(const targetRT& rt, const IpAddr& ip) const;
  // Appends the probe class (see probeClass) to `out`.
  void appendProbeClass(std::string& out, const targetRT& rt) const;
  // `timeout`: the probe's; zero or less means the default.
  static hopResult resultFrom(const probe::Result& r, std::chrono::nanoseconds timeout);

 private:
  bool parisFor(const targetRT& rt) const;
  void clockJump(WallTime now);
  void placeUnplaced(WallTime now);
  void stepTarget(targetRT& rt, WallTime now);
  void startRound(targetRT& rt, WallTime t);
  // A cleared round, reused when one is spare.
  std::unique_ptr<round> newRound();
  // The highest TTL the target's round number `seq` probes.
  int roundDepth(const targetRT& rt, uint64_t seq) const;
  // lastTag: the tag of the target's last probe under p's key, 0 when not
  // known (then p's subscribers are searched for the target).
  bool reusable(const probeRec* p, const targetRT& rt, WallTime t, uint64_t lastTag) const;
  // The target's sharing keys by TTL (see prefixKeys), from its cache.
  const std::vector<shareKey>& sharingKeys(targetRT& rt);
  probe::Request buildRequest(targetRT& rt, const round& rd, int ttl, bool direct, const IpAddr& ip,
                              uint64_t tag);
  std::optional<WallTime> sendDue(WallTime now);
  void expireInflight(WallTime now);
  void complete(probeRec& p, hopResult res, bool setErr);
  void deliver(targetRT& rt, round& rd, int ttl, bool direct, const hopResult& res);
  void finishRounds(targetRT& rt);
  void countSent(WallTime now);

  schedHooks hooks_;
  probe::Prober* prober_ = nullptr;
  probe::Caps caps_;
  bool shareHops_ = true;
  int64_t maxPps_ = 0;

  dueIndex index_;
  std::vector<targetRT*> dueNow_;  // scratch of stepLocked
  // A slot of a round being planned that needs a probe of its own.
  struct planned {
    int ttl;
    bool direct;
    IpAddr ip;
    shareKey key;
  };
  std::vector<planned> plan_;          // scratch of startRound
  std::string cls_;                    // scratch of sharingKeys
  std::vector<std::unique_ptr<round>> spareRounds_;  // recorded rounds for reuse
  tokenBucket bucket_;
  // Before every holder of probe references, so it is destroyed after them.
  probePool pool_;
  probeQueue queue_;
  // Gains and loses a node per probe sent: the nodes are recycled.
  nodeRecycler inflightNodes_{4096};
  using inflightMap = std::unordered_map<uint64_t, probePtr, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                         recyclingAlloc<std::pair<const uint64_t, probePtr>>>;
  inflightMap inflight_{0, std::hash<uint64_t>(), std::equal_to<uint64_t>(), inflightMap::allocator_type(&inflightNodes_)};
  // When each sent probe expires (sent + timeout + grace), earliest on top,
  // so the expiry pass looks only at probes that are due; entries of probes
  // answered meanwhile are skipped when they come up, or dropped together
  // once they are most of the heap.
  struct expiry {
    WallTime at;
    uint64_t tag;
    bool operator>(const expiry& o) const { return at > o.at; }
  };
  struct expiryHeap : std::priority_queue<expiry, std::vector<expiry>, std::greater<>> {
    std::vector<expiry>& items() { return c; }
    // Drops the entries of probes no longer in flight.
    void keepInflight(const inflightMap& live) {
      std::erase_if(c, [&](const expiry& e) { return !live.contains(e.tag); });
      std::make_heap(c.begin(), c.end(), comp);
    }
  };
  expiryHeap expiries_;
  std::unordered_map<shareKey, probePtr, shareKeyHash, shareKeyEq> shared_;
  WallTime lastSharedSweep_;
  uint64_t nextTag_ = 1;
  counters stats_;
  struct secSlot {
    int64_t sec = 0;
    uint64_t count = 0;
  };
  std::array<secSlot, 8> secs_{};
  WallTime lastExpire_;
  WallTime lastStep_;
};

// The target's error text for a failed Send.
std::string probeErrorText(const Error& err, const model::Config& cfg);

}  // namespace tarnd::core
