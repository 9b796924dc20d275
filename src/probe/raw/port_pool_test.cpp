#include "probe/raw/port_pool.h"

#include <gtest/gtest.h>

#include <set>

#include "probe/raw/syn_table.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

const WallTime kT0 = FromUnixMillis(1'700'000'000'000);

TEST(PortPool, HandsOutEachPortOnceUntilItCoolsDown) {
  portPool pool({100, 103});
  std::set<uint16_t> got;
  for (int i = 0; i < 4; ++i) got.insert(*pool.get(kT0));
  EXPECT_EQ(got, (std::set<uint16_t>{100, 101, 102, 103}));
  EXPECT_FALSE(pool.get(kT0));  // every port held
  pool.put(102, kT0);
  pool.put(7, kT0);  // not ours: ignored
  EXPECT_FALSE(pool.get(kT0 + 4s));  // cooling down
  EXPECT_EQ(pool.get(kT0 + 5s), 102);
  EXPECT_FALSE(pool.get(kT0 + 6s));
}

TEST(PortPool, KeepsOffTheKernelsPorts) {
  portPool pool({100, 109}, portRange{103, 200});
  std::set<uint16_t> got;
  while (auto p = pool.get(kT0)) got.insert(*p);
  EXPECT_EQ(got, (std::set<uint16_t>{100, 101, 102}));
}

TEST(PortPool, ParsesTheKernelsRange) {
  EXPECT_EQ(parsePortRange("32768\t60999\n")->low, 32768);
  EXPECT_EQ(parsePortRange("1024 65535")->high, 65535);
  for (const char* bad : {"", "32768", "60999\t32768\n", "1 70000", "a b", "1 2 3"}) {
    EXPECT_FALSE(parsePortRange(bad)) << bad;
  }
}

TEST(SynTable, AnswersForFlowsStillExpected) {
  synTable t;
  const IpAddr dst = IpAddr::V4({10, 66, 4, 2});
  t.add(dst, 20000, 443, kT0 + 10s, kT0);
  EXPECT_TRUE(t.ours(kT0 + 9s, dst, 20000, 443));
  // The mapped form of the same address is the same flow.
  EXPECT_TRUE(t.ours(kT0 + 9s, *IpAddr::Parse("::ffff:10.66.4.2"), 20000, 443));
  EXPECT_FALSE(t.ours(kT0 + 10s, dst, 20000, 443));
  EXPECT_FALSE(t.ours(kT0, dst, 20001, 443));
  EXPECT_FALSE(t.ours(kT0, dst, 20000, 80));
  // A later SYN of the same flow extends it, an earlier one does not shorten it.
  t.add(dst, 20000, 443, kT0 + 20s, kT0 + 1s);
  t.add(dst, 20000, 443, kT0 + 12s, kT0 + 2s);
  EXPECT_TRUE(t.ours(kT0 + 19s, dst, 20000, 443));
  // Clean-ups run at most every 10 s and drop what has passed.
  t.add(dst, 20001, 443, kT0 + 11s, kT0 + 3s);
  EXPECT_EQ(t.size(), 2u);
  t.add(dst, 20002, 443, kT0 + 40s, kT0 + 15s);
  EXPECT_EQ(t.size(), 2u);  // 20001 gone
  EXPECT_FALSE(t.ours(kT0 + 15s, dst, 20001, 443));
}

}  // namespace
}  // namespace tarnd::probe
