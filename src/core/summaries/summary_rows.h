// The rows of a summary: per member, the statistics of its hop (or of the
// target's destination) over a window, a display name and a state word.
//
// Pure functions over inputs the engine copies under its lock; they run
// without it (reading the store's files when the window reaches back before
// the ring). Name, AS and alias decoration is left to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/history/ring.h"
#include "core/history/tsnap.h"
#include "core/targets/state_word.h"
#include "model/summary.h"

namespace tarnd::core {

// What one member's row needs, copied under the engine lock.
struct summaryInput {
  model::SummaryMember member;
  std::string label;  // the target's label, or its address when it has none
  std::string dst;    // the destination address text; empty when unknown
  stateFacts facts;
  tsnap snap;  // taken for [from, to)
  int64_t from = 0, to = 0;  // Unix ms
  // The destination figures of the last 10 minutes that the target's state
  // word is measured on (Count, PL and Avg are read).
  model::Hop recentDest;
};

// The state word of one hop measured on its own: "down" when every probe was
// lost, "crit" from 10 % loss or an average of critMs, "warn" from any loss or
// an average of warnMs, else "ok" (also when the window holds no probe of it:
// a hop that was not probed has shown no fault).
std::string hopState(const model::Hop& hop, int64_t warnMs, int64_t critMs);

// The row of one member: a hop member (TTL > 0) is named "<label> · hop
// <TTL>" and, unless its target is paused, takes the hop's own state; a
// destination member takes the target's name and state.
model::SummaryRow summaryRow(const summaryInput& in);

}  // namespace tarnd::core
