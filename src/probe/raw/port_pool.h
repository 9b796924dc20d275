// portPool: the source ports of classic raw TCP probes, each held while its
// probe is outstanding and kept back for a cool-down after it.
//
// Thread-safe (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/wall_time.h"

namespace tarnd::probe {

// A span of ports, both ends included.
struct portRange {
  uint16_t low = 0, high = 0;
  bool contains(uint16_t p) const { return p >= low && p <= high; }
};

// The kernel's local (ephemeral) port range as written in
// /proc/sys/net/ipv4/ip_local_port_range ("32768\t60999\n"); nullopt when
// the text is not two ports in order.
std::optional<portRange> parsePortRange(std::string_view text);

class portPool {
 public:
  static constexpr std::chrono::nanoseconds kCooldown = std::chrono::seconds(5);

  // Ports `range`, except those inside `kernel` (ports the kernel may give
  // its own connections: a reset on such a port could end one of them).
  explicit portPool(portRange range, std::optional<portRange> kernel = std::nullopt);

  // A free port (never used, or its cool-down over), now held; nullopt when
  // every port is held or cooling down.
  std::optional<uint16_t> get(WallTime now);
  // Gives a held port back; usable again after the cool-down. Ports outside
  // the pool are ignored.
  void put(uint16_t port, WallTime now);

 private:
  std::mutex mu_;
  const portRange range_;
  const std::optional<portRange> kernel_;
  size_t next_ = 0;              // guarded by mu_: where the next search starts
  std::vector<WallTime> until_;  // guarded by mu_: zero never used, max held
};

}  // namespace tarnd::probe
