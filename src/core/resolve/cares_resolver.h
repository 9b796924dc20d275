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

// The environment variable that names the servers a process's default
// resolver uses instead of the system's (comma-separated "ip:port"), so that
// tests can point a whole tarnd process at their own DNS server.
inline constexpr std::string_view kDnsServersEnv = "TARND_DNS_SERVERS";

// The options of the process's default resolver: the servers of
// kDnsServersEnv when it is set and not empty, else the system's.
CaresOptions SystemCaresOptions();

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
