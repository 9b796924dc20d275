/*
 * Compares each route with the addresses remembered per TTL, then learns it. The memory is one
 * list sorted by TTL, searched by lower_bound, so insertions must keep that order. Judging has to
 * finish before learning, which overwrites the marks it reads.
 */
#include "core/rounds/change_detector.h"

#include <algorithm>

namespace tarnd::core {
namespace {

bool ttlBelow(const auto& e, uint32_t ttl) { return e.ttl < ttl; }

}  // namespace

changeDetector::seenAt* changeDetector::find(uint32_t ttl, const IpAddr& ip) {
  for (auto it = std::lower_bound(seen_.begin(), seen_.end(), ttl, ttlBelow<seenAt>);
       it != seen_.end() && it->ttl == ttl; ++it) {
    if (it->ip == ip) return &*it;
  }
  return nullptr;
}

// At most one entry per TTL carries the mark, because note rewrites it across the whole run. The
// pointer is good only until seen_ changes.
const IpAddr* changeDetector::lastAt(uint32_t ttl) const {
  for (auto it = std::lower_bound(seen_.begin(), seen_.end(), ttl, ttlBelow<seenAt>);
       it != seen_.end() && it->ttl == ttl; ++it) {
    if (it->last) return &it->ip;
  }
  return nullptr;
}

void changeDetector::note(uint32_t ttl, const IpAddr& ip) {
  auto first = std::lower_bound(seen_.begin(), seen_.end(), ttl, ttlBelow<seenAt>);
  auto end = first;
  bool found = false;
  for (; end != seen_.end() && end->ttl == ttl; ++end) {
    end->last = end->ip == ip;
    if (end->last) {
      end->n = n_;
      found = true;
    }
  }
  // end is just past this TTL's run, which keeps the list sorted.
  if (!found) seen_.insert(end, seenAt{.ip = ip, .n = n_, .ttl = ttl, .last = true});
}

std::optional<changeDetector::change> changeDetector::observe(const routeRef& r) {
  // Null routes count too, so the window also passes during rounds without a route.
  ++n_;
  std::vector<int> changed;
  if (prev_ && r && prev_->id != r->id) {
    for (size_t i = 0; i < r->ips.size(); ++i) {
      const IpAddr& now = r->ips[i];
      if (!now.valid()) continue;
      const uint32_t ttl = static_cast<uint32_t>(i);
      const IpAddr* last = lastAt(ttl);
      if (last == nullptr || *last == now) continue;
      const seenAt* seen = find(ttl, now);
      // An address last seen at observation 10 is still known at 30 (20 apart) but is a change at
      // 31.
      if (seen != nullptr && n_ - seen->n <= kWindow) continue;
      changed.push_back(static_cast<int>(i + 1));
    }
  }
  routeRef prev = prev_;
  if (r) {
    for (size_t i = 0; i < r->ips.size(); ++i) {
      if (r->ips[i].valid()) note(static_cast<uint32_t>(i), r->ips[i]);
    }
  }
  if (n_ % kWindow == 0) {
    // Marked entries survive any age, so a long-silent hop keeps its reference.
    std::erase_if(seen_, [&](const seenAt& e) { return !e.last && n_ - e.n > kWindow; });
    if (seen_.capacity() > 2 * seen_.size() + 4) seen_.shrink_to_fit();
  }
  prev_ = r;
  if (changed.empty()) return std::nullopt;
  return change{std::move(changed), std::move(prev)};
}

bool changeDetector::seenRecently(const IpAddr& ip) const {
  return std::any_of(seen_.begin(), seen_.end(),
                     [&](const seenAt& e) { return e.ip == ip && n_ - e.n < kWindow; });
}

}  // namespace tarnd::core
