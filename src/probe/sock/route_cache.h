// RouteCache: the source address the kernel would choose towards a
// destination (optionally through one interface), remembered for 2 seconds.
//
// Thread-safe. The lookup itself (a connected UDP socket: a datagram connect
// sends nothing) runs outside the lock, so two threads may compute the same
// entry; the later store wins.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/wall_time.h"

namespace tarnd::probe {

// What a pinned socket is kept under: family, source address (may be
// invalid) and interface (may be empty).
struct SockKey {
  bool v6 = false;
  IpAddr src;
  std::string iface;

  bool pinned() const { return src.valid() || !iface.empty(); }
  friend bool operator==(const SockKey&, const SockKey&) = default;
};

struct SockKeyHash {
  size_t operator()(const SockKey& k) const noexcept;
};

class RouteCache {
 public:
  // Applies an interface binding to a descriptor (BindDevice in production).
  using BindDeviceFunc = std::function<Expected<void>(int fd, bool v6, const std::string& iface)>;
  using Clock = std::function<WallTime()>;

  // `now` defaults to the system clock.
  explicit RouteCache(Clock now = {});

  // The source address towards `dst` (through `iface` when not empty, bound
  // with `bind_device`). Errors: the binding's error; "probe: no route to
  // <dst>: <cause>"; "probe: no source address for <dst>". Failures are not
  // cached. When `dst` carries an IPv6 zone, the result takes the same zone.
  Expected<IpAddr> Source(const IpAddr& dst, const std::string& iface,
                          const BindDeviceFunc& bind_device);

  // Entries currently held (for tests and diagnostics).
  size_t size();

 private:
  struct Entry {
    IpAddr src;
    WallTime expires;
  };
  static constexpr size_t kSweepAt = 64;

  Expected<IpAddr> Lookup(const IpAddr& dst, const std::string& iface,
                          const BindDeviceFunc& bind_device);

  Clock now_;
  std::mutex mu_;
  std::unordered_map<SockKey, Entry, SockKeyHash> m_;  // guarded by mu_
};

}  // namespace tarnd::probe
