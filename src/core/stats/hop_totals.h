// hopTotals: the running totals of one hop's probes from which the figures
// that need no list of RTTs follow (see totalsHop in hop_acc.h). A plain
// value; kept apart so that containers of rounds can keep totals without
// the statistics code.
#pragma once

#include <cstdint>

namespace tarnd::core {

struct hopTotals {
  int64_t count = 0;     // probes
  int64_t lost = 0;      // of them lost
  int64_t answered = 0;  // of them answered, each with an RTT
  uint64_t sumUs = 0;    // of the answered RTTs, µs
  int64_t curUs = -1;    // the newest probe's RTT in µs; -1 when it was lost
};

}  // namespace tarnd::core
