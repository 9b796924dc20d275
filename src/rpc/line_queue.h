// LineQueue: the bounded queue of encoded lines between a connection's
// producers (request tasks, broadcasts) and the descriptor they go out on.
//
// Its bound is a count of lines. Producers either wait for room (responses)
// or give up at once (events); after Close() nothing more is accepted and
// the writer task ends. Whoever writes holds the queue's write lease, one
// thread at a time, and takes the lines from the queue's front, so lines
// leave in the order they were queued and never interleave. A producer that
// finds nobody writing takes the lease itself and writes without waiting on
// the descriptor (no thread is woken for a lone line); what would wait is
// handed over to the writer task. Events that follow each other closely (a
// stream) go to the writer task instead, which gathers them: thousands a
// second leave in a few hundred writes. Thread-safe.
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
  using Clock = std::chrono::steady_clock;
  // An event offered sooner than this after the previous one belongs to a
  // stream.
  static constexpr std::chrono::milliseconds kStreamGap{1};

  explicit LineQueue(size_t capacity) : capacity_(capacity), gatherLines_(capacity / 2) {}

  // What became of a line. kWrite: it is queued and the caller now holds
  // the lease; it writes what PopBatch gives it until PopBatch returns false
  // (which gives the lease up) or hands the rest over (HandOver).
  enum class Took { kDropped, kQueued, kWrite };

  // A response: waits for room, then queues `line`; kDropped when the queue
  // was closed (or `stop` requested) first. `write_now`: the caller can
  // write without waiting on the descriptor and takes the lease when nobody
  // holds it.
  Took Push(std::string line, std::stop_token stop, bool write_now);

  // An event, offered at `now`: queued only when there is room at once
  // (kDropped otherwise). With `write_now` the caller takes the lease when
  // nobody holds it, nothing is queued and the event does not belong to a
  // stream; a stream is left to the writer task, which gathers it.
  Took Offer(std::string line, Clock::time_point now, bool write_now);

  // Lease holder: moves the queued lines (up to about `max_bytes`, at least
  // one) into `out`. When none are queued, or the queue is closed, it gives
  // the lease up and returns false.
  bool PopBatch(std::vector<std::string>& out, size_t max_bytes);

  // Lease holder that cannot go on without waiting: puts `rest` (the
  // unwritten end of its batch) back in front of every queued line and
  // leaves the lease and the queue to the writer task.
  void HandOver(std::string rest);

  // The writer task: waits until lines are queued and nobody holds the
  // lease, then takes it (true); false once the queue is closed. When it
  // was woken by a stream and `gather` is positive, it first waits up to
  // `gather` more while fewer than half the capacity is queued, so the
  // lines that follow leave with the first (a response queued meanwhile is
  // written at once by its producer, with them).
  bool AwaitTurn(std::chrono::microseconds gather = {});

  // Waits until nobody holds the lease and takes it; false once closed.
  bool TakeLease();

  // Ends the queue: nothing queued is written after it, the lease means
  // nothing any more, and every wait above returns false.
  void Close();
  size_t size() const;
  // True while the writer task waits in AwaitTurn for lines.
  bool writerIdle() const;

 private:
  // Queues `line` and decides who writes it; under mu_, with room.
  Took queueLocked(std::string line, bool take_lease, bool stream);
  void releaseLocked();

  const size_t capacity_;
  const size_t gatherLines_;  // a gathering writer is woken at this many lines
  mutable std::mutex mu_;
  std::condition_variable_any room_;  // signalled when lines leave or on close
  std::condition_variable ready_;     // signalled when the writer has work, or on close
  std::condition_variable lease_;     // signalled when the lease is free for TakeLease
  std::deque<std::string> lines_;     // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool leased_ = false;               // guarded by mu_: someone writes and owns lines_' front
  int leaseWaiters_ = 0;              // guarded by mu_: threads in TakeLease
  bool writerIdle_ = false;           // guarded by mu_: waiting in AwaitTurn
  bool writerGathering_ = false;      // guarded by mu_: gathering a stream
  bool gatherNext_ = false;           // guarded by mu_: the writer was woken by a stream
  Clock::time_point lastOffer_ = Clock::time_point::min();  // guarded by mu_
};

}  // namespace tarnd::rpc
