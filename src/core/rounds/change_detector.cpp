#include "core/rounds/change_detector.h"

#include <algorithm>

namespace tarnd::core {

std::optional<changeDetector::change> changeDetector::observe(const routeRef& r) {
  ++n_;
  std::vector<int> changed;
  if (prev_ && r && prev_->id != r->id) {
    for (size_t i = 0; i < r->ips.size(); ++i) {
      const IpAddr& now = r->ips[i];
      if (!now.valid() || i >= last_.size() || !last_[i].valid() || now == last_[i]) continue;
      auto seen = recent_[i].find(now);
      if (seen != recent_[i].end() && n_ - seen->second <= kWindow) continue;
      changed.push_back(static_cast<int>(i + 1));
    }
  }
  routeRef prev = prev_;
  if (r) {
    if (last_.size() < r->ips.size()) {
      last_.resize(r->ips.size());
      recent_.resize(r->ips.size());
    }
    for (size_t i = 0; i < r->ips.size(); ++i) {
      if (!r->ips[i].valid()) continue;
      recent_[i][r->ips[i]] = n_;
      last_[i] = r->ips[i];
    }
  }
  if (n_ % kWindow == 0) {
    for (auto& m : recent_) std::erase_if(m, [&](const auto& kv) { return n_ - kv.second > kWindow; });
  }
  prev_ = r;
  if (changed.empty()) return std::nullopt;
  return change{std::move(changed), std::move(prev)};
}

bool changeDetector::seenRecently(const IpAddr& ip) const {
  return std::any_of(recent_.begin(), recent_.end(), [&](const auto& m) {
    auto it = m.find(ip);
    return it != m.end() && n_ - it->second < kWindow;
  });
}

}  // namespace tarnd::core
