// The UDP socket pool: one local port per outstanding probe to a destination
// port, cool-down after each probe, and its limit.
#include "probe/linux/udp_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <set>

#include "probe/sock/socket_ops.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

// A pool of real (unbound) sockets with made-up ports 1, 2, 3...
struct Fixture {
  int opened = 0;
  udpPool pool{[this]() -> Expected<std::shared_ptr<USock>> {
    auto fd = SysSocket(AF_INET, SOCK_DGRAM, 0);
    if (!fd) return Fail(fd.error());
    auto s = std::make_shared<USock>(*fd, false, "udp");
    s->port = static_cast<uint16_t>(++opened);
    return s;
  }};
};

const IpAddr kDst = *IpAddr::Parse("10.66.4.2");
const IpAddr kOther = *IpAddr::Parse("10.66.3.2");
const WallTime kT0 = WallTime(std::chrono::seconds(1'000'000));

TEST(UdpPool, OutstandingProbesToOnePortLeaveFromDifferentPorts) {
  Fixture f;
  auto a = f.pool.acquire(kDst, 33434, kT0);
  auto b = f.pool.acquire(kDst, 33434, kT0);
  auto c = f.pool.acquire(kOther, 33434, kT0);  // another destination shares a socket
  auto d = f.pool.acquire(kDst, 33435, kT0);    // another port too
  ASSERT_TRUE(a && b && c && d);
  EXPECT_NE((*a)->port, (*b)->port);
  EXPECT_EQ((*c)->port, (*a)->port);
  EXPECT_EQ((*d)->port, (*a)->port);
  EXPECT_EQ(f.opened, 2);

  // Within the cool-down the first socket is not used again for the pair.
  f.pool.release(*a, kDst, 33434, kT0);
  auto e = f.pool.acquire(kDst, 33434, kT0 + 1s);
  ASSERT_TRUE(e);
  EXPECT_NE((*e)->port, (*a)->port);
  EXPECT_NE((*e)->port, (*b)->port);
  // After it, it is.
  auto g = f.pool.acquire(kDst, 33434, kT0 + 2s);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->port, (*a)->port);
  EXPECT_EQ(f.pool.all().size(), 3u);
}

TEST(UdpPool, TheLimitIsOutstandingProbesToOnePort) {
  Fixture f;
  std::set<uint16_t> ports;
  for (size_t i = 0; i < udpPool::kMax; ++i) {
    auto s = f.pool.acquire(kDst, 53, kT0);
    ASSERT_TRUE(s) << i;
    ports.insert((*s)->port);
  }
  EXPECT_EQ(ports.size(), udpPool::kMax);
  auto over = f.pool.acquire(kDst, 53, kT0);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrTooManyOutstanding));
  EXPECT_EQ(over.error().message(),
            "probe: too many outstanding probes to the same destination port");
  EXPECT_TRUE(f.pool.acquire(kDst, 54, kT0));  // other ports are free
}

}  // namespace
}  // namespace tarnd::probe
