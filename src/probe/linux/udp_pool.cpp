/*
 * Lends UDP sockets so that probes to the same destination and port use different slots while one
 * is outstanding or cooling down. acquire marks the pair as in use in a slot, and release replaces
 * that mark with the time the cool-down ends. One slot can serve many different pairs at once.
 */
#include "probe/linux/udp_pool.h"

#include "probe/match/match_key.h"

namespace tarnd::probe {

const Error kErrTooManyOutstanding("probe: too many outstanding probes to the same destination port");

Expected<udpSlot*> udpPool::acquire(const IpAddr& dst, uint16_t dport, WallTime now) {
  const udpPair pair{addrKey(dst), dport};
  std::lock_guard lock(mu_);
  for (auto& s : slots_) {
    auto it = s->pairs.find(pair);
    if (it == s->pairs.end()) {
      s->pairs.emplace(pair, kInUse);
      return s.get();
    }
    // The end is inclusive: a pair released at 10 s is usable again at 12 s.
    if (it->second != kInUse && it->second <= now) {
      it->second = kInUse;
      return s.get();
    }
  }
  if (slots_.size() >= kMax) return Fail(kErrTooManyOutstanding);
  auto sock = open_();
  if (!sock) return Fail(sock.error());
  auto s = std::make_unique<udpSlot>();
  s->sock = *sock;
  s->port = (*sock)->port;
  s->pairs.emplace(pair, kInUse);
  slots_.push_back(std::move(s));
  return slots_.back().get();
}

void udpPool::release(udpSlot* slot, const IpAddr& dst, uint16_t dport, WallTime now) {
  std::lock_guard lock(mu_);
  slot->pairs[udpPair{addrKey(dst), dport}] = now + kCooldown;
  if (slot->pairs.size() > kPruneAt) {
    // A missing pair counts as free, so dropping expired entries loses nothing; the one just
    // written ends later than now and stays.
    std::erase_if(slot->pairs, [&](const auto& kv) { return kv.second != kInUse && kv.second <= now; });
  }
}

std::vector<std::shared_ptr<USock>> udpPool::all() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<USock>> out;
  for (auto& s : slots_) out.push_back(s->sock);
  return out;
}

}  // namespace tarnd::probe
