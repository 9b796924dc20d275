// CaresResolver: the Resolver on c-ares. Every lookup runs on a channel of
// its own inside the calling thread, waiting in poll() for at most 100 ms at
// a time so that a cancelled Context or the time limit ends it promptly.
// With no servers given it uses the system's resolver configuration; tests
// and special setups name the servers ("127.0.0.1:5353") and then neither
// the hosts file nor the search domains are consulted. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/resolve/resolver.h"

namespace tarnd::core {

struct CaresOptions {
  std::vector<std::string> servers{};  // "ip:port" or "[ip6]:port"; empty = system
  int tries = 2;                     // attempts per server within the limit
};

class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(CaresOptions opts = {});

  Expected<std::vector<std::string>> LookupAddr(const Context& ctx, const IpAddr& addr,
                                                std::chrono::nanoseconds limit) override;
  Expected<std::vector<IpAddr>> LookupNetIP(const Context& ctx, std::string_view network,
                                            std::string_view host,
                                            std::chrono::nanoseconds limit) override;
  Expected<std::vector<std::string>> LookupTXT(const Context& ctx, std::string_view name,
                                               std::chrono::nanoseconds limit) override;

 private:
  CaresOptions opts_;
};

}  // namespace tarnd::core
