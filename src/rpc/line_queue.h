// LineQueue: the bounded queue of encoded lines between a connection's
// producers (request tasks, broadcasts) and its single writer task.
//
// Its bound is a count of lines. Producers either wait for room (responses)
// or give up at once (events); after Close() nothing more is accepted and
// the writer ends. A writer may gather: once woken by the first line it
// waits a moment longer for more, so a stream of events costs one wake-up
// and one write per batch instead of per line. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnd::rpc {

class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity), gatherLines_(capacity / 2) {}

  // Waits for room, then queues `line`. False when the queue was closed (or
  // `stop` was requested) before there was room: the line is dropped.
  // `wake_reader` false leaves a waiting WaitReady() asleep (the caller
  // drains the queue itself).
  bool Push(std::string line, std::stop_token stop, bool wake_reader = true);

  // Queues `line` only when there is room now; false otherwise.
  bool TryPush(std::string line);

  // Waits until a line is queued (true) or the queue is closed (false).
  // When it had to wait and `gather` is positive, it then waits up to
  // `gather` more while fewer than half the capacity is queued, so lines
  // that follow the first leave with it. A response pushed meanwhile does
  // not wait for that: its producer writes the queue itself.
  bool WaitReady(std::chrono::microseconds gather = {});

  // Moves the queued lines (up to about `max_bytes`, at least one) into
  // `out` without waiting; false when there were none or it is closed.
  bool TryPopBatch(std::vector<std::string>& out, size_t max_bytes);

  void Close();
  size_t size() const;
  // True while WaitReady waits for a first line.
  bool writerIdle() const;

 private:
  // Whether a push must wake the writer. Called with mu_ held, after the push.
  bool writerWantsLocked() const;

  const size_t capacity_;
  const size_t gatherLines_;  // a gathering writer is woken at this many lines
  mutable std::mutex mu_;
  std::condition_variable_any room_;  // signalled when lines leave or on close
  std::condition_variable ready_;     // signalled when the writer wants lines, or on close
  std::deque<std::string> lines_;     // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool writerIdle_ = false;           // guarded by mu_: waiting for a first line
  bool writerGathering_ = false;      // guarded by mu_: waiting for more lines
};

}  // namespace tarnd::rpc
