/*
 * Steps a shared counter under the lock; 65536 tries test each 16-bit value once.
 */
#include "probe/match/seq_alloc.h"

namespace tarnd::probe {

std::optional<uint16_t> seqAlloc::take(const std::function<bool(uint16_t)>& free) {
  std::lock_guard lock(mu_);
  for (int tries = 0; tries < 65536; ++tries) {
    uint16_t v = next_++;
    if (free(v)) return v;
  }
  return std::nullopt;
}

}  // namespace tarnd::probe
