// Resolver: the DNS the engine needs (addresses by family, reverse names,
// TXT records), each lookup bounded by a time limit and a Context. The
// engine never calls a Resolver with its lock held: lookups run in
// background jobs. Implementations must be safe to call from many threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"

namespace tarnd::core {

// The name does not exist, or has no record of the kind asked for.
extern const Error kErrNoSuchHost;  // "no such host"
// The time limit passed or the context ended before an answer.
extern const Error kErrLookupTimeout;  // "i/o timeout"

class Resolver {
 public:
  virtual ~Resolver() = default;

  // Host names of `addr` (PTR), without the trailing dot.
  [[nodiscard]] virtual Expected<std::vector<std::string>> LookupAddr(
      const Context& ctx, const IpAddr& addr, std::chrono::nanoseconds limit) = 0;

  // Addresses of `host`; `network` is "ip4", "ip6" or "ip" (both).
  [[nodiscard]] virtual Expected<std::vector<IpAddr>> LookupNetIP(
      const Context& ctx, std::string_view network, std::string_view host,
      std::chrono::nanoseconds limit) = 0;

  // The TXT records of `name`, each record's strings joined.
  [[nodiscard]] virtual Expected<std::vector<std::string>> LookupTXT(
      const Context& ctx, std::string_view name, std::chrono::nanoseconds limit) = 0;
};

}  // namespace tarnd::core
