// Prober: sends TTL-limited probes and delivers their results.
//
// The contract: Send either refuses a probe with an error (nothing was sent
// and no result will come) or accepts it, and then exactly one Result with
// the request's Tag arrives on Options.Results, whatever happens (answer,
// timeout, send failure or closing). Send may be called from several threads
// at once, never waits for the consumer, and may race with Close: the probe
// is then either refused with kErrClosed or delivered as an "error" result.
// After Close no result arrives later than 2 s.
//
// A consumer with a poll loop of its own may take over reading the answer
// sockets (TakeAnswerReading): the prober's own thread then stops waiting on
// them, and the consumer reads them (ReadAnswers) when the descriptor it was
// given polls readable. The answers' results then arrive on the consumer's
// thread, in its own pass, instead of waking another thread for each one.
#pragma once

#include "base/error.h"
#include "probe/caps.h"
#include "probe/request.h"

namespace tarnd::probe {

class Prober {
 public:
  virtual ~Prober() = default;

  // The capability report made when the prober was built; never changes.
  virtual probe::Caps Caps() const = 0;

  // Ends probing; outstanding probes come back as "error" results with
  // kErrClosed. Runs at most once; always succeeds.
  virtual Expected<void> Close() = 0;

  // Accepts the probe (see the contract above) or refuses it: a request
  // validation error, kErrClosed, or an error wrapping kErrUnavailable.
  [[nodiscard]] virtual Expected<void> Send(const Request& req) = 0;

  // Hands the reading of the answer sockets to the caller (see above): a
  // descriptor that polls readable (POLLIN) while answers wait, valid until
  // the prober is destroyed; -1 when this prober keeps its own reading. The
  // caller must then call ReadAnswers whenever the descriptor is readable.
  // Called once, before probing starts in earnest.
  virtual int TakeAnswerReading() { return -1; }

  // Reads the answers waiting on the taken sockets without waiting, and
  // delivers their results (on this thread). A no-op when nothing waits or
  // nothing was taken. Safe to call at any time from the taking thread.
  virtual void ReadAnswers() {}
};

}  // namespace tarnd::probe
