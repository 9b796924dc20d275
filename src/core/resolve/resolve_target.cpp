/*
 * Turns a parsed target into a list of addresses: a literal returns at once without a lookup,
 * while a name goes through the resolver and its answer is filtered by family.
 */
#include "core/resolve/resolve_target.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarnd::core {

Expected<std::vector<IpAddr>> resolveTarget(const Context& ctx, Resolver& resolver,
                                            const ParsedAddress& addr,
                                            std::chrono::nanoseconds limit) {
  if (addr.IP.valid()) return std::vector<IpAddr>{addr.IP};
  std::string_view network = addr.Family == "4" ? "ip4" : addr.Family == "6" ? "ip6" : "ip";
  Expected<std::vector<IpAddr>> got = resolver.LookupNetIP(ctx, network, addr.Host, limit);
  if (!got) {
    if (got.error().Is(kErrNoSuchHost)) {
      return Fail(Error(fmt::format("{}: no such host", addr.Host), kErrNoSuchHost));
    }
    return Fail(got.error());
  }
  std::vector<IpAddr> out;
  for (const IpAddr& raw : *got) {
    IpAddr a = raw.Unmap();
    bool fits = addr.Family.empty() || (addr.Family == "4" && a.is4()) ||
                (addr.Family == "6" && a.is6());
    if (fits && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  // The lookup succeeded but nothing fitted; unlike above, this error does not wrap
  // kErrNoSuchHost.
  if (out.empty()) {
    std::string kind = addr.Family.empty() ? "an" : "an IPv" + addr.Family;
    return Fail(Error(fmt::format("{} has no {} address", addr.Host, kind)));
  }
  return out;
}

}  // namespace tarnd::core
