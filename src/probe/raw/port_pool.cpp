/*
 * Reads a port range from text and lends out ports from such a range. Each port has one time stamp
 * that get and put change under the mutex: kHeld while lent, then the moment it may go out again.
 */
#include "probe/raw/port_pool.h"

#include <charconv>
#include <string_view>

namespace tarnd::probe {

namespace {

constexpr WallTime kHeld = WallTime::max();

}  // namespace

std::optional<portRange> parsePortRange(std::string_view text) {
  unsigned v[2] = {};
  const char* p = text.data();
  const char* end = p + text.size();
  for (unsigned& x : v) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto [q, ec] = std::from_chars(p, end, x);
    // The values are parsed wider than a port, so 70000 is refused here instead of being cut down
    // to 4464.
    if (ec != std::errc() || x > 0xFFFF) return std::nullopt;
    p = q;
  }
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n')) ++p;
  if (p != end || v[0] > v[1]) return std::nullopt;
  return portRange{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1])};
}

portPool::portPool(portRange range, std::optional<portRange> kernel)
    : range_(range), kernel_(kernel), until_(size_t{range.high} - range.low + 1) {}

std::optional<uint16_t> portPool::get(WallTime now) {
  std::lock_guard lock(mu_);
  const size_t n = until_.size();
  for (size_t k = 0; k < n; ++k) {
    // Starting after the last port handed out and wrapping around spreads use over the whole
    // range.
    const size_t i = (next_ + k) % n;
    const auto port = static_cast<uint16_t>(range_.low + i);
    if (kernel_ && kernel_->contains(port)) continue;
    WallTime& t = until_[i];
    if (IsZero(t) || (t != kHeld && t <= now)) {
      t = kHeld;
      next_ = (i + 1) % n;
      return port;
    }
  }
  return std::nullopt;
}

void portPool::put(uint16_t port, WallTime now) {
  if (!range_.contains(port)) return;
  std::lock_guard lock(mu_);
  until_[port - range_.low] = now + kCooldown;
}

}  // namespace tarnd::probe
