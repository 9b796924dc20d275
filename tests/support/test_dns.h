// The tarnd processes a test starts never ask the machine's DNS servers:
// unless the test names a server of its own (the TARND_DNS_SERVERS entry of
// the child's environment), they are pointed at a closed loopback port.
#pragma once

namespace tarnd::test {

// Sets the default in this process's environment, which children inherit;
// an earlier value is kept. Called before every fork of the test support.
void UseNoDnsByDefault();

}  // namespace tarnd::test
