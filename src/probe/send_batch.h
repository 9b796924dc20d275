// SendBatch: sends the probes accepted on one thread together.
//
// While a SendBatch lives, the probes that its thread's Prober::Send calls
// accept are registered as usual (the Prober contract holds: one result
// each), but their packets wait and leave when the batch ends, with one
// sendmmsg per socket instead of one sendto per probe, and one clock
// reading for their send time. Nested batches hold nothing of their own.
// The prober must outlive the batches its sends are held in. Probers and
// probes that cannot wait (connect probes, raw captures) send at once.
// Once the packets left, the sockets that probers named with drainAfter
// are read on the same thread: answers that the packets' own system calls
// delivered (a nearby network answers within them) are matched at once,
// instead of waking a receiving thread on another core.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "probe/match/match_core.h"
#include "probe/sock/usock.h"

namespace tarnd::probe {

class SendBatch {
 public:
  SendBatch();
  ~SendBatch();  // sends everything held
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Packets this batch holds so far (0 for a nested batch).
  size_t held() const;

 private:
  bool outer_;  // this batch holds the thread's sends
};

// The probers' side of SendBatch.
namespace heldSends {

// Reads the answers waiting on a socket, without waiting; for drainAfter.
class answerDrain {
 public:
  virtual void drain(USock& sock, int kind) = 0;

 protected:
  ~answerDrain() = default;
};

// Whether a SendBatch holds this thread's sends.
bool active();

// Holds `packet` (copied) for `sock`; sent when the batch ends, with `ttl`
// and `df` as USock::SendTo takes them. `p`, registered with `core`, gets
// its send time then, or an "error" result when the send fails.
void hold(std::shared_ptr<USock> sock, std::span<const uint8_t> packet, const SockAddr& to,
          int ttl, int df, matchCore& core, pendingPtr p);

// Has `d` drain `sock` (with its own `kind` tag) once after the batch's
// packets left; repeated calls for the same socket and drain count once.
void drainAfter(std::shared_ptr<USock> sock, answerDrain& d, int kind);

}  // namespace heldSends

}  // namespace tarnd::probe
