// Socket helpers on real sockets over loopback, and in a private network
// namespace (made with unshare on a thread) where nothing is routable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe/sock/recv.h"
#include "probe/sock/route_cache.h"
#include "probe/sock/sockaddr.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"
#include "probe/sock/usock.h"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

IpAddr A(const char* text) { return *IpAddr::Parse(text); }

int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// Runs `fn` on a thread that first moves into a new, empty network namespace
// (only a loopback interface, down): no route anywhere, no traffic possible.
void InEmptyNetns(const std::function<void()>& fn) {
  std::thread t([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
    fn();
  });
  t.join();
}

TEST(SockAddr, RoundTrips) {
  struct Case {
    const char* addr;
    uint16_t port;
    int family;
    uint32_t scope;
    const char* back;  // what AddrOf gives back
  } cases[] = {
      {"10.66.1.2", 33434, AF_INET, 0, "10.66.1.2"},
      {"fd66:1::2", 80, AF_INET6, 0, "fd66:1::2"},
      {"fe80::1%7", 0, AF_INET6, 7, "fe80::1"},
      {"fe80::1%lo", 1, AF_INET6, if_nametoindex("lo"), "fe80::1"},
      {"::ffff:10.66.1.1", 9, AF_INET6, 0, "10.66.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto sa = SockaddrOf(A(c.addr), c.port);
    ASSERT_TRUE(sa) << sa.error().message();
    EXPECT_EQ(sa->ss.ss_family, c.family);
    if (c.family == AF_INET6) {
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&sa->ss)->sin6_scope_id, c.scope);
    }
    auto [addr, port] = AddrOf(*sa);
    EXPECT_EQ(addr, A(c.back));
    EXPECT_EQ(port, c.port);
  }
  auto bad = SockaddrOf(A("fe80::1%nosuchif0"), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "probe: zone \"nosuchif0\": no such device");
  EXPECT_TRUE(bad.error().Is(SysErr(ENODEV)));
  EXPECT_FALSE(SockaddrOf(IpAddr(), 0));

  auto idx = IfIndex("nosuchif0");
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().message(), "probe: interface \"nosuchif0\": no such device");
  // Other families and short buffers give the empty address.
  {
    sockaddr sa{};
    sa.sa_family = AF_UNIX;
    EXPECT_FALSE(AddrOf(&sa, sizeof sa).first.valid());
    auto v6 = *SockaddrOf(A("fd66::1"), 1);
    EXPECT_FALSE(AddrOf(v6.ptr(), 20).first.valid());
  }
}

TEST(SockOps, BindAndErrors) {
  auto fd = SysSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(fd);
  USock s(*fd, false, "udp");
  EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);

  auto port = BindLocal(*fd, false, A("127.0.0.1"));
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_NE(*port, 0);
  auto again = BindLocal(*fd, false, IpAddr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "probe: bind: invalid argument");

  auto fd2 = SysSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(fd2);
  USock s2(*fd2, false, "udp");
  auto foreign = BindAddr(*fd2, A("10.66.255.1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "probe: bind 10.66.255.1: cannot assign requested address");
  EXPECT_TRUE(foreign.error().Is(SysErr(EADDRNOTAVAIL)));

  auto dev = BindDevice(*fd2, false, "nosuchif0");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "probe: interface \"nosuchif0\": no such device");
  EXPECT_TRUE(BindDevice(*fd2, false, "lo"));
}

// A socket bound to loopback that receives what the tests send.
struct Sink {
  std::unique_ptr<USock> sock;
  SockAddr addr;
  explicit Sink(bool v6) {
    auto fd = SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    EXPECT_TRUE(fd);
    sock = std::make_unique<USock>(*fd, v6, "sink");
    IpAddr lo = v6 ? A("::1") : A("127.0.0.1");
    auto port = BindLocal(*fd, v6, lo);
    EXPECT_TRUE(port);
    addr = *SockaddrOf(lo, *port);
  }
};

TEST(USock, SendSetsOptionsOnlyOnChange) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Sink sink(v6);
    auto fd = SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(fd);
    USock s(*fd, v6, "udp");
    ASSERT_TRUE(EnableTimestamps(*fd));
    ASSERT_TRUE(EnableRecvHopLimit(sink.sock->fd(), v6));
    ASSERT_TRUE(EnableTimestamps(sink.sock->fd()));
    const uint8_t payload[] = {1, 2, 3};
    int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int ttl_opt = v6 ? IPV6_UNICAST_HOPS : IP_TTL;

    ASSERT_TRUE(s.SendTo(payload, sink.addr, 5, 1));
    EXPECT_EQ(GetInt(*fd, level, ttl_opt), 5);
    if (v6) {
      EXPECT_EQ(GetInt(*fd, level, IPV6_DONTFRAG), 1);
    } else {
      EXPECT_EQ(GetInt(*fd, level, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    }
    // Changed behind the socket's back: the same TTL is not set again.
    int nine = 9;
    ASSERT_EQ(setsockopt(*fd, level, ttl_opt, &nine, sizeof nine), 0);
    ASSERT_TRUE(s.SendTo(payload, sink.addr, 5, 1));
    EXPECT_EQ(GetInt(*fd, level, ttl_opt), 9);
    // Zero TTL and -1 leave the options alone; a new value is set.
    ASSERT_TRUE(s.SendTo(payload, sink.addr, 0, -1));
    EXPECT_EQ(GetInt(*fd, level, ttl_opt), 9);
    ASSERT_TRUE(s.SendTo(payload, sink.addr, 7, 0));
    EXPECT_EQ(GetInt(*fd, level, ttl_opt), 7);
    if (v6) {
      EXPECT_EQ(GetInt(*fd, level, IPV6_DONTFRAG), 0);
    } else {
      EXPECT_EQ(GetInt(*fd, level, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
    }

    // All four arrived, the last with TTL 7 and a kernel timestamp.
    RxBuf buf;
    Received last;
    int got = 0;
    for (Expected<Received> r; (r = RecvMsg(sink.sock->fd(), buf)); ++got) last = *r;
    EXPECT_EQ(got, 4);
    EXPECT_EQ(last.data.size(), sizeof payload);
    EXPECT_EQ(last.meta.hop_limit, 7);
    EXPECT_FALSE(IsZero(last.meta.kernel_time));
    EXPECT_EQ(last.from, v6 ? A("::1") : A("127.0.0.1"));
    auto empty = RecvMsg(sink.sock->fd(), buf);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Is(SysErr(EAGAIN)));

    s.Close();
    auto closed = s.SendTo(payload, sink.addr, 5, -1);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(kErrProberClosed));
    EXPECT_EQ(closed.error().message(), "probe: prober closed");
    s.Close();  // once only
  }
}

TEST(USock, SendManyKeepsOrderAndOptionsAndReportsEachFailure) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Sink sink(v6);
    ASSERT_TRUE(EnableRecvHopLimit(sink.sock->fd(), v6));
    auto fd = SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(fd);
    USock s(*fd, v6, "udp");
    // Runs of equal options, a datagram too large to send in the middle of
    // one, and TTL 0 (leave the option as it is) after it.
    const std::vector<uint8_t> too_large(70000, 0);
    struct Case {
      uint8_t mark;  // first payload byte; 0: the oversized datagram
      int ttl;
      int want_hops;  // the hop limit it arrives with
    } cases[] = {{1, 5, 5}, {2, 5, 5}, {3, 7, 7}, {0, 7, 0}, {4, 7, 7}, {5, 0, 7}, {6, 3, 3}};
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<USock::OutPacket> packets;
    for (const Case& c : cases) bytes.push_back(c.mark ? std::vector<uint8_t>{c.mark} : too_large);
    for (size_t i = 0; i < bytes.size(); ++i) {
      packets.push_back({bytes[i], &sink.addr, cases[i].ttl, -1});
    }
    std::vector<std::pair<size_t, Error>> failed;
    s.SendMany(packets, failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, 3u);
    EXPECT_TRUE(failed[0].second.Is(SysErr(EMSGSIZE))) << failed[0].second.message();

    RxBuf buf;
    for (const Case& c : cases) {
      if (c.mark == 0) continue;
      auto r = RecvMsg(sink.sock->fd(), buf);
      ASSERT_TRUE(r) << "datagram " << int(c.mark);
      ASSERT_EQ(r->data.size(), 1u);
      EXPECT_EQ(r->data[0], c.mark);
      EXPECT_EQ(r->meta.hop_limit, c.want_hops) << "datagram " << int(c.mark);
    }
    EXPECT_FALSE(RecvMsg(sink.sock->fd(), buf));

    s.Close();
    failed.clear();
    s.SendMany(std::span(packets).first(2), failed);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(failed[1].second.Is(kErrProberClosed));
  }
}

TEST(USock, DontFragmentFailureFailsOnlyWhenSwitchingOn) {
  // An IPv4 descriptor treated as IPv6 refuses IPV6_DONTFRAG (and any IPv6
  // option), which stands for a system that cannot set it.
  Sink sink(false);
  const uint8_t payload[] = {1};
  {
    auto fd = SysSocket(AF_INET, SOCK_DGRAM, 0);
    USock s(*fd, true, "udp");
    auto on = s.SendTo(payload, sink.addr, 0, 1);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message().rfind("probe: set don't-fragment: ", 0), 0u);
    EXPECT_TRUE(s.SendTo(payload, sink.addr, 0, 0));
    auto ttl = s.SendTo(payload, sink.addr, 3, -1);
    ASSERT_FALSE(ttl);
    EXPECT_EQ(ttl.error().message().rfind("probe: set TTL: ", 0), 0u);
  }
  RxBuf buf;
  EXPECT_TRUE(RecvMsg(sink.sock->fd(), buf));  // the send with DF off
}

TEST(USock, SendAfterAnIcmpErrorStillSends) {
  // A connected socket keeps the port-unreachable answer to its first
  // datagram as a pending error, which the kernel hands to the next send in
  // place of sending.
  Sink closed_port(false);
  SockAddr to = closed_port.addr;
  closed_port.sock->Close();
  auto fd = SysSocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(fd);
  USock s(*fd, false, "udp");
  ASSERT_EQ(connect(*fd, to.ptr(), to.len), 0);
  const uint8_t payload[] = {1};
  ASSERT_TRUE(s.SendTo(payload, to, 0, -1));
  pollfd pfd{*fd, 0, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  ASSERT_TRUE(pfd.revents & POLLERR);
  auto again = s.SendTo(payload, to, 0, -1);
  EXPECT_TRUE(again) << again.error().message();
  // The second datagram went out: its answer is pending again.
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  EXPECT_TRUE(pfd.revents & POLLERR);
}

TEST(RouteCache, SourceCachedForTwoSeconds) {
  WallTime now = WallTime(1000s);
  RouteCache cache([&] { return now; });
  int binds = 0;
  auto bind = [&](int fd, bool v6, const std::string& iface) {
    ++binds;
    return BindDevice(fd, v6, iface);
  };
  auto v4 = cache.Source(A("127.0.0.1"), "lo", bind);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, A("127.0.0.1"));
  EXPECT_EQ(*cache.Source(A("::1"), "lo", bind), A("::1"));
  EXPECT_EQ(binds, 2);
  now += 1999ms;
  EXPECT_TRUE(cache.Source(A("127.0.0.1"), "lo", bind));
  EXPECT_EQ(binds, 2);
  now += 1ms;
  EXPECT_TRUE(cache.Source(A("127.0.0.1"), "lo", bind));
  EXPECT_EQ(binds, 3);

  auto refused = cache.Source(A("127.0.0.1"), "nosuchif0", BindDevice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "probe: interface \"nosuchif0\": no such device");
  EXPECT_EQ(cache.size(), 2u);
}

TEST(RouteCache, SweepsExpiredEntriesWhenFull) {
  WallTime now = WallTime(1000s);
  RouteCache cache([&] { return now; });
  // 64 distinct loopback destinations fill the map; once they expired, the
  // next store sweeps them.
  for (int i = 1; i <= 64; ++i) {
    auto dst = IpAddr::V4({127, 0, 0, static_cast<uint8_t>(i)});
    ASSERT_TRUE(cache.Source(dst, "", {}));
  }
  EXPECT_EQ(cache.size(), 64u);
  now += 3s;
  ASSERT_TRUE(cache.Source(A("127.0.1.1"), "", {}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(RouteCache, NoRouteIsAnErrorAndNotCached) {
  InEmptyNetns([] {
    RouteCache cache;
    for (const char* dst : {"10.66.9.9", "fd66:9::9"}) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = cache.Source(A(dst), "", {});
        ASSERT_FALSE(r);
        // IPv4 says "network is unreachable", IPv6 finds no source first.
        EXPECT_EQ(r.error().message().rfind(std::string("probe: no route to ") + dst + ": ", 0),
                  0u)
            << r.error().message();
        EXPECT_TRUE(r.error().Is(SysErr(ENETUNREACH)) || r.error().Is(SysErr(EADDRNOTAVAIL)));
      }
    }
    EXPECT_EQ(cache.size(), 0u);
  });
}

}  // namespace
}  // namespace tarnd::probe
