/*
 * Maps each flow to an expiry time under one mutex; add() and ours() both pass the address through
 * addrKey, so a lookup compares the same key form that was stored.
 */
#include "probe/raw/syn_table.h"

#include <functional>
#include <string_view>

#include "probe/match/match_key.h"

namespace tarnd::probe {

size_t synTable::flowHash::operator()(const flow& f) const noexcept {
  auto b = f.dst.bytes();
  size_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return h ^ (size_t{f.sport} << 16 | f.dport) * 0x9E3779B97F4A7C15ull;
}

void synTable::add(const IpAddr& dst, uint16_t sport, uint16_t dport, WallTime until,
                   WallTime now) {
  std::lock_guard lock(mu_);
  auto [it, added] = m_.try_emplace(flow{addrKey(dst), sport, dport}, until);
  if (!added && until > it->second) it->second = until;
  // The sweep walks the whole map under the lock, so it runs at most once per kCleanEvery; expired
  // entries can linger, hence ours() checks the time itself.
  if (now < next_) return;
  std::erase_if(m_, [now](const auto& e) { return e.second <= now; });
  next_ = now + kCleanEvery;
}

bool synTable::ours(WallTime now, const IpAddr& remote, uint16_t localPort,
                    uint16_t remotePort) {
  std::lock_guard lock(mu_);
  auto it = m_.find(flow{addrKey(remote), localPort, remotePort});
  return it != m_.end() && it->second > now;
}

size_t synTable::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace tarnd::probe
