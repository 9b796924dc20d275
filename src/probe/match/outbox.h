// outbox: the unbounded first-in-first-out hand-over between the matching
// core and the consumer's bounded ResultQueue.
//
// push() never waits, so receivers and the sweeper never wait for the
// consumer. While nothing is queued here and the consumer's queue has room,
// a push hands its results straight to that queue (one wake-up of the
// consumer, no thread in between); the rest wait here, and one task of its
// own (start) moves them on in push order, waiting there for room. After close() it keeps
// delivering for at most `grace`, then drops the rest and stops. If the
// consumer closes its queue, later results are dropped. Thread-safe; the
// destructor closes and joins the task (waiting at most the grace period).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "probe/result_queue.h"

namespace tarnd::probe {

inline constexpr std::chrono::nanoseconds kOutboxGrace = std::chrono::seconds(2);

class outbox {
 public:
  explicit outbox(std::shared_ptr<ResultQueue> ch, std::chrono::nanoseconds grace = kOutboxGrace);
  ~outbox();
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;

  // Starts the delivering task; at most once.
  void start();
  void push(Result r);
  // Pushes several results at once, in order (one lock, one wake-up).
  void pushAll(std::vector<Result>& rs);
  void pushAll(std::span<Result> rs);
  // Signals closing once; does not wait.
  void close();
  // Waits until the task stopped (or was never started and close ran);
  // returns false when `timeout` passed first.
  bool waitDone(std::chrono::nanoseconds timeout);

  // Results delivered to and dropped before the consumer's queue.
  uint64_t delivered() const;
  uint64_t dropped() const;

 private:
  void run(std::stop_token stop);
  void markDone();
  // Appends `rs` to q_ and wakes the task; under mu_.
  void queueLocked(std::span<Result> rs);

  const std::shared_ptr<ResultQueue> ch_;
  const std::chrono::nanoseconds grace_;
  std::stop_source closing_;  // requested once, by close()

  mutable std::mutex mu_;
  std::condition_variable_any notify_;  // a push, closing, or done
  // Guarded by mu_.
  std::deque<Result> q_;
  bool closing_seen_ = false;
  bool started_ = false;
  bool done_ = false;
  bool idle_ = false;    // run() waits for a push
  bool moving_ = false;  // run() holds results taken from q_ (pushes queue behind them)
  uint64_t delivered_ = 0;
  uint64_t dropped_ = 0;

  std::jthread task_;  // last: joined before the members above go
};

}  // namespace tarnd::probe
