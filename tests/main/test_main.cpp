// The main() of every test binary. Tests must never ask the machine's DNS
// servers: an engine built without a resolver of its own, and every tarnd
// process a test starts, would otherwise send reverse lookups for lab and
// loopback addresses to them. Port 9 on loopback answers nothing, so every
// lookup fails at once; a test that wants names starts its own server and
// names it in the environment of what it runs.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("TARND_DNS_SERVERS", "127.0.0.1:9", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
