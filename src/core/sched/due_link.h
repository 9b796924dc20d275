// dueLink: a target's place in the scheduler's due index (dueIndex). It is
// embedded in the target's scheduling state and leaves the index by itself
// when the target is destroyed, so the index never holds a target that is
// gone. Guarded by the engine lock.
#pragma once

#include <cstdint>

namespace tarnd::core {

class dueIndex;

struct dueLink {
  enum class At : uint8_t {
    kIdle,      // in no list: paused, or not yet tracked
    kUnplaced,  // to be looked at by the next step
    kHeap,      // waiting for its next round
  };

  dueIndex* owner = nullptr;  // the index that tracks the target, if any
  uint64_t order = 0;         // tracking number; orders equal due times
  int32_t slot = -1;          // position among the tracked targets
  int32_t pos = -1;           // position in the heap or the unplaced list
  At at = At::kIdle;

  dueLink() = default;
  // The index keeps positions of this very object: it neither copies nor
  // moves.
  dueLink(const dueLink&) = delete;
  dueLink& operator=(const dueLink&) = delete;
  ~dueLink();
};

}  // namespace tarnd::core
