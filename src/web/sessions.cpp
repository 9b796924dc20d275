/*
 * Keeps login codes and sessions in two in-memory maps behind one mutex. MintCode stores a code
 * with its time, Redeem removes it and, if it is still fresh, puts a session in the other map, and
 * Find looks that session up on later requests and restarts its idle time. No timer runs: age is
 * judged when a call comes in, and a full map drops its oldest entry.
 */
#include "web/sessions.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/ids.h"

namespace tarnd::web {

std::string RandomToken(size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::byte> raw(bytes);
  CryptoRandom(raw);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (std::byte b : raw) {
    // Old bits of acc just shift out at the top, as the mask of 63 reads only the six wanted. For
    // 32 bytes, 256 bits make 42 characters and leave 4 bits, which become the 43rd, padded with
    // two zero bits.
    acc = (acc << 8) | static_cast<uint8_t>(b);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

Sessions::Sessions(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Sessions::Clock::time_point Sessions::now() const { return now_ ? now_() : Clock::now(); }

namespace {

// Drops the entry that `key` of the map's values says is oldest.
template <typename Map, typename Key>
void DropOldest(Map& m, Key key) {
  auto oldest = std::min_element(m.begin(), m.end(),
                                 [&](const auto& a, const auto& b) { return key(a) < key(b); });
  if (oldest != m.end()) m.erase(oldest);
}

}  // namespace

std::string Sessions::MintCode() {
  std::string code = RandomToken();
  std::lock_guard lock(mu_);
  const auto t = now();
  std::erase_if(codes_, [&](const auto& kv) { return t - kv.second >= kCodeLifetime; });
  if (codes_.size() >= kMaxCodes) DropOldest(codes_, [](const auto& kv) { return kv.second; });
  codes_[code] = t;
  return code;
}

std::optional<Session> Sessions::Redeem(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  const bool fresh = now() - it->second < kCodeLifetime;
  codes_.erase(it);
  if (!fresh) return std::nullopt;
  // Idle sessions are not swept here, but the one longest without use goes first.
  if (sessions_.size() >= kMaxSessions) {
    DropOldest(sessions_, [](const auto& kv) { return kv.second.used; });
  }
  Session s{RandomToken(), RandomToken()};
  sessions_[s.id] = Live{s, now()};
  return s;
}

std::optional<Session> Sessions::Find(const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  const auto t = now();
  if (t - it->second.used >= kSessionIdle) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.used = t;
  return it->second.s;
}

}  // namespace tarnd::web
