// leases: how long pinned sockets (bound to a source address or an
// interface) are kept after their last use.
//
// Not thread-safe: the prober guards each leases with its socket-map mutex.
#pragma once

#include <chrono>
#include <unordered_map>
#include <vector>

#include "base/wall_time.h"
#include "probe/sock/route_cache.h"

namespace tarnd::probe {

// A lease runs this long past the probe's timeout and late window.
inline constexpr std::chrono::nanoseconds kLeaseSlack = std::chrono::seconds(605);
// Expired leases are looked for at most this often.
inline constexpr std::chrono::nanoseconds kLeaseSweepEvery = std::chrono::seconds(60);

struct leases {
  std::unordered_map<SockKey, WallTime, SockKeyHash> until;
  WallTime next{};  // the next allowed sweep

  // Extends, never shortens, the lease of `key` to `t`.
  void extend(const SockKey& key, WallTime t) {
    auto [it, added] = until.try_emplace(key, t);
    if (!added && t > it->second) it->second = t;
  }

  // The keys whose lease is not after `now`, taken out of the map; nothing
  // when the last sweep was less than a minute ago.
  std::vector<SockKey> sweep(WallTime now) {
    std::vector<SockKey> gone;
    if (now < next) return gone;
    next = now + kLeaseSweepEvery;
    for (auto it = until.begin(); it != until.end();) {
      if (it->second <= now) {
        gone.push_back(it->first);
        it = until.erase(it);
      } else {
        ++it;
      }
    }
    return gone;
  }
};

}  // namespace tarnd::probe
