// udpPool: the UDP sockets of one family, source address and interface.
//
// Classic UDP answers are matched by destination and ports alone, so two
// outstanding probes to one destination and port must leave from different
// local ports. A pool hands out, per (destination, port) pair, the first
// socket that has no probe to that pair outstanding and whose last probe
// there finished more than the cool-down ago; it opens up to `kMax` sockets.
// Thread-safe (one mutex per pool).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/wall_time.h"
#include "probe/sock/usock.h"

namespace tarnd::probe {

// "probe: too many outstanding probes to the same destination port"
extern const Error kErrTooManyOutstanding;

struct udpPair {
  IpAddr dst;  // key form
  uint16_t port = 0;
  friend bool operator==(const udpPair&, const udpPair&) = default;
};

struct udpPairHash {
  size_t operator()(const udpPair& p) const noexcept {
    return std::hash<IpAddr>()(p.dst) * 31 + p.port;
  }
};

struct udpSlot {
  std::shared_ptr<USock> sock;
  uint16_t port = 0;  // local port
  // In use (kInUse) or the end of the pair's cool-down. Guarded by the
  // pool's mutex.
  std::unordered_map<udpPair, WallTime, udpPairHash> pairs;
};

class udpPool {
 public:
  static constexpr size_t kMax = 128;
  static constexpr std::chrono::nanoseconds kCooldown = std::chrono::seconds(2);
  // A slot's map is pruned of finished pairs when it grows past this.
  static constexpr size_t kPruneAt = 64;

  // Opens one more socket for the pool (with its local port set).
  using OpenFunc = std::function<Expected<std::shared_ptr<USock>>()>;

  explicit udpPool(OpenFunc open) : open_(std::move(open)) {}

  // A slot for a probe to `dst`:`dport`, marked in use. Errors: the
  // opener's, or kErrTooManyOutstanding when kMax sockets are busy with it.
  Expected<udpSlot*> acquire(const IpAddr& dst, uint16_t dport, WallTime now);

  // The probe on `slot` to `dst`:`dport` finished at `now`: cool-down.
  void release(udpSlot* slot, const IpAddr& dst, uint16_t dport, WallTime now);

  // The sockets of all slots.
  std::vector<std::shared_ptr<USock>> all();

 private:
  static constexpr WallTime kInUse = WallTime::max();

  OpenFunc open_;
  std::mutex mu_;
  std::vector<std::unique_ptr<udpSlot>> slots_;  // guarded by mu_; creation order
};

}  // namespace tarnd::probe
