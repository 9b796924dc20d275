/*
 * Finds the local address the kernel would use towards a destination by connecting a throwaway
 * datagram socket, and keeps the answer briefly in a map. Source checks the map under the lock,
 * releases it during Lookup's system calls, then locks again to store the result. Expired entries
 * stay until they are overwritten or a store finds the map at kSweepAt.
 */
#include "probe/sock/route_cache.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "probe/sock/sockaddr.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {
constexpr auto kTTL = std::chrono::seconds(2);
// Any port will do: connecting a datagram socket only picks a route.
constexpr uint16_t kLookupPort = 33434;

// Closes a descriptor at scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};
}  // namespace

size_t SockKeyHash::operator()(const SockKey& k) const noexcept {
  size_t h = std::hash<IpAddr>{}(k.src);
  h ^= std::hash<std::string>{}(k.iface) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<size_t>(k.v6);
}

RouteCache::RouteCache(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return WallTime(std::chrono::system_clock::now()); };
}

size_t RouteCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return m_.size();
}

Expected<IpAddr> RouteCache::Source(const IpAddr& dst, const std::string& iface,
                                    const BindDeviceFunc& bind_device) {
  // The key's src field holds the destination here, not a source address.
  SockKey key{dst.is6(), dst, iface};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = m_.find(key);
    // An entry is stale at its exact expiry, matching the sweep's <=: stored at 10 s, it is served
    // until just before 12 s.
    if (it != m_.end() && it->second.expires > now_()) return it->second.src;
  }
  auto src = Lookup(dst, iface, bind_device);
  if (!src) return src;
  std::lock_guard<std::mutex> lock(mu_);
  WallTime now = now_();
  // Live entries are kept, so 64 of them let the map grow to 65.
  if (m_.size() >= kSweepAt)
    std::erase_if(m_, [&](const auto& kv) { return kv.second.expires <= now; });
  m_[key] = Entry{*src, now + kTTL};
  return src;
}

Expected<IpAddr> RouteCache::Lookup(const IpAddr& dst, const std::string& iface,
                                    const BindDeviceFunc& bind_device) {
  const bool v6 = dst.is6();
  auto fd = SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (!fd) return Fail(fd.error());
  FdCloser closer{*fd};
  // Must come before connect, which picks the route and with it the source address.
  if (!iface.empty() && bind_device) {
    auto r = bind_device(*fd, v6, iface);
    if (!r) return Fail(r.error());
  }
  auto sa = SockaddrOf(dst, kLookupPort);
  if (!sa) return Fail(Error::Wrap("probe: no route to " + dst.ToString(), sa.error()));
  if (::connect(*fd, sa->ptr(), sa->len) != 0) {
    return Fail(Error::Wrap("probe: no route to " + dst.ToString(), LastSysErr()));
  }
  SockAddr local;
  // getsockname reads this as the capacity and replaces it with the actual length.
  local.len = sizeof local.ss;
  if (::getsockname(*fd, local.ptr(), &local.len) != 0) {
    return Fail(Error::Wrap("probe: getsockname", LastSysErr()));
  }
  IpAddr src = RecvAddr(local);
  if (!src.valid() || src.IsUnspecified()) {
    return Fail("probe: no source address for " + dst.ToString());
  }
  if (!dst.zone().empty() && src.is6()) {
    std::array<uint8_t, 16> b;
    std::copy(src.bytes().begin(), src.bytes().end(), b.begin());
    src = IpAddr::V6(b, dst.zone());
  }
  return src;
}

}  // namespace tarnd::probe
