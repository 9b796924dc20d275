// schedState: the scheduling and recording state embedded in every target's
// runtime state. Guarded by the engine lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/rounds/round.h"
#include "core/rounds/track_state.h"

namespace tarnd::core {

struct schedState {
  std::map<uint64_t, std::unique_ptr<round>> rounds;  // open rounds by number
  uint64_t udpSeq = 0;                                // picks the UDP port of the next probe
  trackState track;
};

}  // namespace tarnd::core
