// exactRtts: every answered RTT of one series of one one-minute bucket, for
// exact (nearest-rank) percentiles, in little room.
//
// The values are kept sorted and packed: each distinct value as a uvarint
// of its gap to the one below it, shifted left by one, with the low bit set
// when the value came more than once and its count follows as a uvarint. A
// minute of steady RTTs thus costs a byte or two per distinct value rather
// than four per round. The newest few values wait unsorted in a small array
// and are merged in together, in place. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/history/agg.h"

namespace tarnd::core {

class exactRtts {
 public:
  // Values that wait unsorted before they are merged in: a minute of
  // rounds at 2.5 s never needs a merge.
  static constexpr uint8_t kPending = 32;

  void add(uint32_t rtt, uint16_t /*bin*/) {
    pending_[pendingN_++] = rtt;
    if (pendingN_ == kPending) mergePending();
  }
  // Forgets every value, keeping the room.
  void clear() {
    packed_.clear();
    n_ = 0;
    pendingN_ = 0;
  }
  // Sets rec.p50 and rec.p95 to the nearest-rank percentiles of the values
  // (ranks counted from 1); unchanged when there are none.
  void percentiles(aggHopRec& rec) const;
  // Heap bytes held.
  size_t heldBytes() const { return packed_.capacity(); }

 private:
  void mergePending();

  std::vector<uint8_t> packed_;
  uint32_t n_ = 0;  // values in packed_
  uint8_t pendingN_ = 0;
  std::array<uint32_t, kPending> pending_;
};

}  // namespace tarnd::core
