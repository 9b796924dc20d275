// synTable: the SYNs sent recently, so that a SYN-ACK arriving after its
// probe was delivered (timed out) still gets our reset, and one for a flow
// we never opened does not.
//
// Thread-safe (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace tarnd::probe {

class synTable {
 public:
  static constexpr std::chrono::nanoseconds kCleanEvery = std::chrono::seconds(10);

  // Remembers a SYN from our `sport` to `dst`:`dport` until `until` (the
  // later of this and an earlier entry); at most every 10 s, forgets flows
  // whose time has passed.
  void add(const IpAddr& dst, uint16_t sport, uint16_t dport, WallTime until, WallTime now);

  // Whether a SYN to `remote`:`remotePort` from our `localPort` is still
  // expected to be answered.
  bool ours(WallTime now, const IpAddr& remote, uint16_t localPort, uint16_t remotePort);

  size_t size();

 private:
  struct flow {
    IpAddr dst;  // key form
    uint16_t sport = 0, dport = 0;
    friend bool operator==(const flow&, const flow&) = default;
  };
  struct flowHash {
    size_t operator()(const flow& f) const noexcept;
  };

  std::mutex mu_;
  std::unordered_map<flow, WallTime, flowHash> m_;  // guarded by mu_
  WallTime next_{};                                 // guarded by mu_
};

}  // namespace tarnd::probe
