#include "tests/support/test_dns.h"

#include <cstdlib>
#include <string>

#include "core/resolve/cares_resolver.h"

namespace tarnd::test {

void UseNoDnsByDefault() {
  // Port 9 on loopback: nothing listens, every lookup fails at once.
  ::setenv(std::string(core::kDnsServersEnv).c_str(), "127.0.0.1:9", 0);
}

}  // namespace tarnd::test
