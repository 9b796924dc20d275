// The namespace lab, proved with the socket building blocks: TTL-limited UDP
// probes from the client, whose ICMP answers come back on the error queue
// (or, as root, on a raw ICMP socket) from the right router.
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"

#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "probe/sock/reactor.h"
#include "probe/sock/recv.h"
#include "probe/sock/socket_ops.h"
#include "probe/sock/sys_error.h"
#include "probe/sock/usock.h"

namespace tarnd {
namespace {

using namespace std::chrono_literals;
using probe::SockErr;
using test::Lab;
using test::Node;

constexpr uint16_t kBasePort = 33434;  // probe with TTL t goes to kBasePort + t
constexpr int kMaxTTL = 4;
constexpr auto kAnswerWait = 10s;  // generous: answers take milliseconds

// The lab is built once for the suite; every test leaves it as it found it.
class LabTest : public test::LabSuite {
 protected:
  void TearDown() override { ClearRouterRules(); }
};

// What the client's probe socket received on its error queue, by TTL.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, SockErr> by_ttl;  // TTL recovered from the destination port
  std::map<int, int> hop_limit;   // received TTL / hop limit of the answer
  std::map<int, bool> stamped;    // a kernel timestamp came with it

  bool WaitFor(const std::vector<int>& ttls) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kAnswerWait, [&] {
      for (int t : ttls) {
        if (!by_ttl.count(t)) return false;
      }
      return true;
    });
  }
};

// A UDP probe socket in the client's namespace, read by a reactor.
class Prober {
 public:
  Prober(bool v6, Answers& answers) : v6_(v6) {
    auto r = probe::Reactor::New(DiscardLog());
    EXPECT_TRUE(r);
    reactor_ = std::move(*r);
    auto fd = probe::SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    EXPECT_TRUE(fd);
    sock_ = std::make_shared<probe::USock>(*fd, v6, "udp");
    if (v6) {
      EXPECT_TRUE(probe::SetIntOpt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, 1));
    }
    EXPECT_TRUE(probe::EnableRecvErr(*fd, v6));
    EXPECT_TRUE(probe::EnableTimestamps(*fd));
    EXPECT_TRUE(probe::EnableRecvHopLimit(*fd, v6));
    auto port = probe::BindLocal(*fd, v6, Lab::Addr(Node::kClient, v6));
    EXPECT_TRUE(port);
    sock_->port = port.value_or(0);
    // The error queue makes poll report POLLERR whatever was asked for.
    EXPECT_TRUE(reactor_->Add(sock_, POLLIN, [this, &answers](probe::USock& s, short) {
      for (int i = 0; i < 256; ++i) {
        auto m = probe::RecvMsg(s.fd(), *buf_, MSG_ERRQUEUE);
        if (!m) break;
        if (!m->meta.err) continue;
        int ttl = m->meta.err->dst_port - kBasePort;
        std::lock_guard<std::mutex> l(answers.mu);
        answers.by_ttl[ttl] = *m->meta.err;
        answers.hop_limit[ttl] = m->meta.hop_limit;
        answers.stamped[ttl] = !IsZero(m->meta.kernel_time);
        answers.cv.notify_all();
      }
    }));
  }

  void Send(int ttl) {
    auto to = probe::SockaddrOf(Lab::Addr(Node::kServer, v6_), kBasePort + ttl);
    ASSERT_TRUE(to);
    const uint8_t payload[] = {'l', 'a', 'b', static_cast<uint8_t>(ttl)};
    auto r = sock_->SendTo(payload, *to, ttl, 0);
    ASSERT_TRUE(r) << r.error().message();
  }

  probe::Reactor& reactor() { return *reactor_; }

 private:
  bool v6_;
  // Before the reactor: its loop may use the buffer until it has stopped.
  std::unique_ptr<probe::RxBuf> buf_ = std::make_unique<probe::RxBuf>();
  std::unique_ptr<probe::Reactor> reactor_;
  std::shared_ptr<probe::USock> sock_;
};

Node HopNode(int ttl) { return static_cast<Node>(ttl); }

TEST_F(LabTest, ErrorQueueNamesEveryHop) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Answers answers;
    ASSERT_TRUE(lab_->RunIn(Node::kClient, [&] {
      Prober p(v6, answers);
      for (int ttl = 1; ttl <= kMaxTTL; ++ttl) p.Send(ttl);
      EXPECT_TRUE(answers.WaitFor({1, 2, 3, 4}));
    }));
    const uint8_t origin = v6 ? 3 : 2;
    const uint8_t time_exceeded = v6 ? ICMP6_TIME_EXCEEDED : ICMP_TIME_EXCEEDED;
    struct Want {
      uint8_t type, code;
      int errnum;
    };
    std::lock_guard<std::mutex> l(answers.mu);
    for (int ttl = 1; ttl <= kMaxTTL; ++ttl) {
      SCOPED_TRACE(ttl);
      ASSERT_TRUE(answers.by_ttl.count(ttl));
      const SockErr& e = answers.by_ttl[ttl];
      Want want = ttl < kMaxTTL ? Want{time_exceeded, 0, EHOSTUNREACH}
                  : v6          ? Want{ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, ECONNREFUSED}
                                : Want{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED};
      EXPECT_EQ(e.origin, origin);
      EXPECT_EQ(e.type, want.type);
      EXPECT_EQ(e.code, want.code);
      EXPECT_EQ(e.errnum, static_cast<uint32_t>(want.errnum));
      EXPECT_EQ(e.offender, Lab::Addr(HopNode(ttl), v6));
      EXPECT_EQ(e.dst, Lab::Addr(Node::kServer, v6));
      // Every node starts its answers at 64; each router on the way back
      // takes one off.
      EXPECT_EQ(answers.hop_limit[ttl], 65 - ttl);
      EXPECT_TRUE(answers.stamped[ttl]);
    }
  }
}

TEST_F(LabTest, RulesInARouterSilenceProbes) {
  struct Case {
    const char* name;
    std::string chain;
    std::vector<std::string> rules;  // empty: AddLoss(r2, 100)
    std::vector<int> answered, silent;
    long drops_per_family;
  } cases[] = {
      // r2 answers TTL 2 itself but drops what it would forward: the probes
      // with TTL 3 and 4 (and any answer coming back through it).
      {"loss on r2", "forward", {}, {1, 2}, {3, 4}, 2},
      // r2 forwards everything but never says that a probe expired: a
      // router that rate-limits its answers, without any loss.
      {"r2 keeps its time-exceeded to itself",
       "output",
       {"icmp type time-exceeded counter drop", "icmpv6 type time-exceeded counter drop"},
       {1, 3, 4},
       {2},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rules.empty()) {
      ASSERT_TRUE(lab_->AddLoss(Node::kR2, 100)) << lab_->error();
    }
    for (const auto& rule : c.rules)
      ASSERT_TRUE(lab_->AddRule(Node::kR2, c.chain, rule)) << lab_->error();
    long dropped = 0;
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      Answers answers;
      dropped += c.drops_per_family;
      ASSERT_TRUE(lab_->RunIn(Node::kClient, [&] {
        Prober p(v6, answers);
        for (int ttl = 1; ttl <= kMaxTTL; ++ttl) p.Send(ttl);
        EXPECT_TRUE(answers.WaitFor(c.answered));
        // Once r2's counter shows the drops, no answer to the silenced
        // probes can come any more; the wait for the counter is bounded.
        auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
        while (lab_->Packets(Node::kR2, c.chain) < dropped &&
               std::chrono::steady_clock::now() < deadline) {
          p.reactor().Sync();
        }
        p.reactor().Sync();
      }));
      EXPECT_EQ(lab_->Packets(Node::kR2, c.chain), dropped);
      std::lock_guard<std::mutex> l(answers.mu);
      for (int ttl : c.answered) EXPECT_TRUE(answers.by_ttl.count(ttl)) << ttl;
      for (int ttl : c.silent) EXPECT_FALSE(answers.by_ttl.count(ttl)) << ttl;
    }
    ASSERT_TRUE(lab_->ClearRules(Node::kR2)) << lab_->error();
  }
}

TEST_F(LabTest, RawSocketSeesTimeExceeded) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::optional<IpAddr> from;
    ASSERT_TRUE(lab_->RunIn(Node::kClient, [&] {
      const int proto = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
      auto raw = probe::SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, proto);
      ASSERT_TRUE(raw) << raw.error().message();
      probe::USock raw_sock(*raw, v6, "raw-icmp");
      if (v6) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
        ASSERT_EQ(setsockopt(*raw, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter), 0);
      }
      auto fd = probe::SysSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
      ASSERT_TRUE(fd);
      probe::USock udp(*fd, v6, "udp");
      auto to = probe::SockaddrOf(Lab::Addr(Node::kServer, v6), kBasePort + 1);
      const uint8_t payload[] = {'r', 'a', 'w'};
      ASSERT_TRUE(udp.SendTo(payload, *to, 1, -1));

      probe::RxBuf buf;
      auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
      for (int reads = 0; reads < 64 && !from; ++reads) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{*raw, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        auto m = probe::RecvMsg(*raw, buf);
        if (!m) continue;
        // IPv4 raw sockets hand over the IP header first; ICMPv6 ones do not.
        size_t at = v6 ? 0 : static_cast<size_t>(m->data.empty() ? 0 : (m->data[0] & 0x0f) * 4);
        if (m->data.size() <= at) continue;
        uint8_t type = m->data[at];
        const int want = v6 ? int{ICMP6_TIME_EXCEEDED} : int{ICMP_TIME_EXCEEDED};
        if (type == want) from = m->from;
      }
    }));
    ASSERT_TRUE(from) << "no time-exceeded message on the raw socket";
    EXPECT_EQ(*from, Lab::Addr(Node::kR1, v6));
  }
}

bool NamespaceExists(const std::string& name) {
  return access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

std::vector<std::string> Names(const Lab& lab) {
  std::vector<std::string> names;
  for (Node n : {Node::kClient, Node::kR1, Node::kR2, Node::kR3, Node::kServer}) {
    names.push_back(lab.Ns(n));
  }
  return names;
}

TEST(LabFixture, EachLabHasItsOwnNamespacesAndRemovesThem) {
  std::vector<std::string> first, second;
  {
    Lab a, b;
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_NE(a.prefix(), b.prefix());
    first = Names(a);
    second = Names(b);
    for (const auto& n : first) EXPECT_TRUE(NamespaceExists(n)) << n;
    for (const auto& n : second) EXPECT_TRUE(NamespaceExists(n)) << n;
  }
  for (const auto& n : first) EXPECT_FALSE(NamespaceExists(n)) << n;
  for (const auto& n : second) EXPECT_FALSE(NamespaceExists(n)) << n;
}

// Run as a child process by the next test: builds a lab, names it and dies
// without running any destructor.
TEST(LabFixture, DISABLED_DiesWithALab) {
  auto* lab = new Lab();
  std::printf("prefix=%s\n", lab->prefix().c_str());
  std::fflush(stdout);
  _exit(lab->ok() ? 0 : 1);
}

TEST(LabFixture, WatchdogRemovesTheLabOfADeadProcess) {
  auto r = test::RunProgram({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                             "--gtest_filter=LabFixture.DISABLED_DiesWithALab"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto at = r.out.find("prefix=");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string prefix = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
  // The watchdog acts as soon as the process is gone; give it a bounded
  // while, checking on each node's namespace.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const char* node : {"client", "r1", "r2", "r3", "server"}) {
    std::string name = prefix + "-" + node;
    while (NamespaceExists(name) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(NamespaceExists(name)) << name;
  }
}

}  // namespace
}  // namespace tarnd
