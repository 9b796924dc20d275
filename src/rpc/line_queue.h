// LineQueue: the bounded queue of encoded lines between a connection's
// producers (request tasks, broadcasts) and its single writer task.
//
// Its bound is a count of lines. Producers either wait for room (responses)
// or give up at once (events); after Close() nothing more is accepted and
// the writer ends. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnd::rpc {

class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room, then queues `line`. False when the queue was closed (or
  // `stop` was requested) before there was room: the line is dropped.
  // `wake_reader` false leaves a waiting WaitReady() asleep (the caller
  // drains the queue itself).
  bool Push(std::string line, std::stop_token stop, bool wake_reader = true);

  // Queues `line` only when there is room now; false otherwise.
  bool TryPush(std::string line);

  // Waits until a line is queued (true) or the queue is closed (false).
  bool WaitReady();

  // Moves the queued lines (up to about `max_bytes`, at least one) into
  // `out` without waiting; false when there were none or it is closed.
  bool TryPopBatch(std::vector<std::string>& out, size_t max_bytes);

  void Close();
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any room_;   // signalled when lines leave or on close
  std::condition_variable_any ready_;  // signalled when lines arrive or on close
  std::deque<std::string> lines_;      // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

}  // namespace tarnd::rpc
