// matchCore: the registry of outstanding probes shared by every prober.
//
// Senders register each probe (a `pending`) under its match keys before the
// packet leaves; receivers turn each arrival into keys and call answer();
// the sweeper task delivers unanswered probes as "timeout" at their final
// deadline; close() delivers what is left as "error". Each registered probe
// gets exactly one Result, pushed on the outbox, which hands results to the
// consumer in the order they were delivered without making anyone here wait.
//
// Thread-safe: senders, receivers and the sweeper call in concurrently. One
// mutex guards the key map, the deadline heap, `closed` and each entry's
// done/idx/keys; no result is built or pushed, and no release function run,
// while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/deadline_timer.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "probe/match/answer.h"
#include "probe/match/match_key.h"
#include "probe/match/outbox.h"
#include "probe/match/pending.h"
#include "probe/match/seq_alloc.h"
#include "probe/request.h"
#include "probe/result_queue.h"

namespace tarnd::probe {

using WallClock = std::function<WallTime()>;

// The system's wall clock, at nanosecond resolution.
WallTime WallNow();

// Attempts of addWithSeq / addParis when another sender takes the key
// between the test and the registration.
inline constexpr int kAddAttempts = 9;

class matchCore {
 public:
  // `late`: how long after its timeout a probe stays matchable. `results`:
  // the consumer's queue. `now` and `grace` are for tests.
  matchCore(std::chrono::nanoseconds late, std::shared_ptr<ResultQueue> results,
            WallClock now = WallNow, std::chrono::nanoseconds grace = kOutboxGrace);
  ~matchCore();  // closes
  matchCore(const matchCore&) = delete;
  matchCore& operator=(const matchCore&) = delete;

  // Starts the sweeper and the outbox task; at most once.
  void start();

  // A new entry: sent = now, final = now + req.Timeout + late.
  pendingPtr newPending(Request req) const;

  // Registers `p` under all of p->keys. kErrClosed, or kErrKeyInUse (and
  // nothing registered) when a key is held by a live probe.
  [[nodiscard]] Expected<void> add(const pendingPtr& p);

  // Takes a free 16-bit number from `alloc`, registers `p` under
  // key_for(number) and returns the number. Errors: those of add, and
  // "probe: every sequence number is in use".
  [[nodiscard]] Expected<uint16_t> addWithSeq(seqAlloc& alloc, const pendingPtr& p,
                                              const std::function<matchKey(uint16_t)>& key_for);

  // As addWithSeq for a Paris UDP probe: the number is the UDP checksum the
  // probe carries (never 0 or 0xFFFF); keys udpKey(dst, sport, dport, n)
  // and, for IPv4, udpKey(.., kIPIDKeyBase + n). Error when no number is
  // free: "probe: every Paris checksum value is in use".
  [[nodiscard]] Expected<uint16_t> addParis(seqAlloc& alloc, const pendingPtr& p,
                                            const IpAddr& dst, uint16_t sport, uint16_t dport);

  // The core's clock.
  WallTime now() const { return now_(); }

  // Sets the send time of each of `ps` that is not done yet to `at`: for
  // probes registered before their packet left (held sends).
  void restamp(std::span<pending* const> ps, WallTime at);

  // Whether a live probe holds `key`.
  bool busy(const matchKey& key) const;

  // Matches an arrival against `keys` in order; true when a probe took it.
  bool answer(std::span<const matchKey> keys, const answerInfo& info);

  // Delivers `p` with `info` unless it is already done; true when this
  // call delivered it. For send failures and connect outcomes.
  bool complete(const pendingPtr& p, const answerInfo& info);

  // Delivers every probe whose final deadline is not after `now` as a
  // timeout, earliest deadline first.
  void sweep(WallTime now);

  // While one lives, the results that its thread delivers through this core
  // (answer, complete) are held and handed to the outbox together when it
  // ends: a receiver that drained a socket wakes the consumer once for all
  // it read. Nested or for another core on the same thread, it holds
  // nothing.
  class batch {
   public:
    explicit batch(matchCore& core);
    ~batch();
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;

   private:
    matchCore* core_;  // null when an outer batch holds this thread
  };

  // Ends the core: later adds fail with kErrClosed, answers find nothing,
  // outstanding probes are delivered as "error" (kErrClosed), and the
  // outbox delivers for at most the grace period. At most once.
  void close();
  bool isClosed() const;

  // Waits until the outbox stopped after close(); for orderly shutdown.
  bool waitDelivered(std::chrono::nanoseconds timeout) { return out_.waitDone(timeout); }

  // Answers that matched no probe (diagnostics only).
  uint64_t unmatched() const;
  // Probes registered and not yet finished.
  size_t outstanding() const;
  // How often the sweeper woke up since start (diagnostics and tests).
  uint64_t sweeperWakes() const { return sweeperWakes_.load(std::memory_order_relaxed); }

 private:
  void loop(std::stop_token stop);
  // Marks `p` done and removes it from the key map and the heap; returns
  // the heap's reference (null when it was not in the heap). `retime`
  // false leaves the sweeper's timer to the caller.
  pendingPtr finishLocked(pending* p, bool retime = true);
  // Moves the sweeper's timer after the earliest deadline changed; under mu_.
  // `exact` sets it to that deadline (or clears it) whatever it was.
  void retimeLocked(bool exact = false);
  void deliver(const pendingPtr& p, const answerInfo& info);
  // Delivers each of `ps` with a bare answer of `kind`, as one batch.
  void deliverAll(const std::vector<pendingPtr>& ps, std::string_view kind,
                  const std::optional<Error>& err);
  Result buildResult(pending& p, const answerInfo& info) const;
  void leaveInflight();

  // Deadline heap helpers; all under mu_.
  void heapPush(pendingPtr p);
  pendingPtr heapRemove(int i);
  void heapSiftUp(int i);
  void heapSiftDown(int i);
  void heapSwap(int i, int j);
  bool heapLess(int i, int j) const { return h_[i]->final < h_[j]->final; }

  // Hands the results this thread holds to the outbox.
  void flushHeld();

  const std::chrono::nanoseconds late_;
  const WallClock now_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<matchKey, pending*, matchKeyHash> byKey_;  // entries owned by h_
  std::vector<pendingPtr> h_;  // min-heap by final; each entry's idx is its position
  bool closed_ = false;
  // The sweeper sleeps on this timer, set to the earliest deadline of a
  // pending probe and cleared while none is pending. Adding, answering and
  // sweeping move it without waking the sweeper, which therefore wakes only
  // when a probe is really due (or a little before, see retimeLocked).
  DeadlineTimer timer_;
  WallTime timerAt_ = WallTime::max();  // guarded by mu_: max when cleared
  bool started_ = false;
  uint64_t unmatched_ = 0;

  // Probes finished under mu_ whose result is not yet on the outbox. close()
  // waits for them before closing the outbox, so a result an answer took
  // just before the close is never lost.
  std::atomic<int> inflight_{0};
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> sweeperWakes_{0};

  outbox out_;
  std::jthread sweeper_;  // after out_: stopped and joined first
};

}  // namespace tarnd::probe
