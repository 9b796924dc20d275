/*
 * Brings a target's fields into their permitted ranges. ApplyTargetDefaults leaves DirectHops
 * alone, so that list needs its own CleanTTLs call.
 */
#include "model/target.h"

#include <algorithm>

#include "model/config.h"

namespace tarnd::model {

std::vector<int64_t> CleanTTLs(const std::vector<int64_t>& ttls) {
  std::vector<int64_t> out;
  for (int64_t ttl : ttls) {
    if (ttl >= kMinDirectHop && ttl <= kMaxDirectHop) out.push_back(ttl);
  }
  // std::unique drops only neighbouring duplicates, so the sort comes first: 5, 3, 5 gives 3, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ApplyTargetDefaults(Target& target) {
  // 0 becomes 2500 here, while 50 passes and is raised to 100 by the clamp.
  if (target.IntervalMs < 1) target.IntervalMs = kDefaultIntervalMs;
  target.IntervalMs = std::clamp(target.IntervalMs, kMinIntervalMs, kMaxIntervalMs);
  if (target.Keep != kDiscard) target.Keep = std::string(kKeep);
  if (target.ConfigID.empty()) target.ConfigID = std::string(kDefaultConfigID);
}

}  // namespace tarnd::model
