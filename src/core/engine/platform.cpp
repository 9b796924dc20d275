// The platform's defaults for the engine's options: the interface list and
// the process runner.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/actions/launch.h"
#include "core/engine/options.h"

namespace tarnd::core {
namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = std::popcount(static_cast<uint32_t>(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (uint8_t b : m->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

// getifaddrs reports one entry per address, so an interface can come up several times; its entries
// are merged by name, in the order the names first appear.
Expected<std::vector<model::Interface>> ListSystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(fmt::format("list interfaces: {}", std::strerror(errno)));
  std::vector<model::Interface> out;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const model::Interface& i) { return i.Name == a->ifa_name; });
    if (it == out.end()) {
      model::Interface i;
      i.Name = a->ifa_name;
      i.Up = (a->ifa_flags & IFF_UP) != 0;
      // Addresses is optional and must hold a list before the push_back and the final empty()
      // check reach into it.
      i.Addresses.emplace();
      out.push_back(std::move(i));
      // push_back may have moved the vector's storage, which makes the old iterator invalid.
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    IpAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16}).Unmap();
    }
    // Entries of other families leave ip unset and end here. An interface that gets no address at
    // all is erased after the loop.
    if (!ip.valid()) continue;
    it->Addresses->push_back(fmt::format("{}/{}", ip.ToString(), PrefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(head);
  std::erase_if(out, [](const model::Interface& i) { return i.Addresses->empty(); });
  return out;
}

}  // namespace

InterfacesFunc SystemInterfaces() { return ListSystemInterfaces; }

std::chrono::milliseconds LaunchLimit() {
  constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(60);
  const char* env = std::getenv(std::string(kLaunchLimitEnv).c_str());
  if (env == nullptr) return kLimit;
  std::string_view text(env);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0 || ms > kLimit.count()) return kLimit;
  return std::chrono::milliseconds(ms);
}

ExecFunc DefaultExec() {
  return [limit = LaunchLimit()](const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) -> Expected<std::string> {
    return runProgram(ctx, program, args, limit);
  };
}

}  // namespace tarnd::core
