// SendBatch: sends the probes accepted on one thread together.
//
// While a SendBatch lives, the probes that its thread's Prober::Send calls
// accept are registered as usual (the Prober contract holds: one result
// each), but their packets wait and leave when the batch ends, with one
// sendmmsg per socket instead of one sendto per probe, and one clock
// reading for their send time. Nested batches hold nothing of their own.
// The prober must outlive the batches its sends are held in. Probers and
// probes that cannot wait (connect probes, raw captures) send at once.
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

 private:
  bool outer_;  // this batch holds the thread's sends
};

// The probers' side of SendBatch.
namespace heldSends {

// Whether a SendBatch holds this thread's sends.
bool active();

// Holds `packet` (copied) for `sock`; sent when the batch ends, with `ttl`
// and `df` as USock::SendTo takes them. `p`, registered with `core`, gets
// its send time then, or an "error" result when the send fails.
void hold(std::shared_ptr<USock> sock, std::span<const uint8_t> packet, const SockAddr& to,
          int ttl, int df, matchCore& core, pendingPtr p);

}  // namespace heldSends

}  // namespace tarnd::probe
