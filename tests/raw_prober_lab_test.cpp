// The raw prober against real routers: in a lab where r1 spreads flows over
// two equal-cost next hops (r2, r3) by their addresses, ports and protocol,
// Paris probes of one flow stay on one branch while classic probes and
// other flows see both; raw SYN probes meet an open port (SYN-ACK, then our
// reset, seen by tcpdump) and a closed one (RST), over IPv4 and IPv6.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe/errors.h"
#include "probe/new_prober.h"
#include "probe/result_queue.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd {
namespace {

using namespace std::chrono_literals;
using probe::Request;
using probe::Result;
using test::Lab;
using test::Node;

constexpr int kOpenPort = 8443;
constexpr int kClosedPort = 8444;
constexpr auto kCollectWait = 20s;

std::map<uint64_t, Result> Collect(probe::ResultQueue& q, size_t n) {
  std::map<uint64_t, Result> out;
  auto deadline = std::chrono::steady_clock::now() + kCollectWait;
  while (out.size() < n) {
    auto r = q.PopUntil(std::stop_token(), deadline);
    if (!r) break;
    EXPECT_FALSE(out.count(r->Tag)) << "two results for tag " << r->Tag;
    out[r->Tag] = std::move(*r);
  }
  return out;
}

class LabRawProberTest : public test::LabSuite {
 protected:
  static void SetUpTestSuite() {
    lab_ = new Lab(test::Topology::kECMP);
    if (!lab_->ok()) return;
    // Probes here follow each other faster than the routers' global ICMP
    // budget (1000 a second, bursts of 50) refills.
    for (Node n : {Node::kR1, Node::kR2, Node::kR3}) {
      lab_->Exec(n, {"sysctl", "-qw", "net.ipv4.icmp_msgs_per_sec=1000000",
                     "net.ipv4.icmp_msgs_burst=1000000"});
    }
    lab_->RunIn(Node::kServer, [] {
      listen_fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int off = 0;
      setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kOpenPort);
      if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          listen(listen_fd_, 64) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
      }
    });
  }
  static void TearDownTestSuite() {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    LabSuite::TearDownTestSuite();
  }
  void SetUp() override {
    LabSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GE(listen_fd_, 0) << "no listener in the server namespace";
  }
  void TearDown() override {
    EXPECT_TRUE(lab_->ClearRules(Node::kClient));
    EXPECT_TRUE(lab_->ClearRules(Node::kR2));
  }

  // Runs `fn` with a privileged prober made on a thread in the client.
  static void WithProber(const std::shared_ptr<probe::ResultQueue>& q,
                         const std::function<void(probe::Prober&)>& fn,
                         std::chrono::nanoseconds late_window = {}) {
    ASSERT_TRUE(lab_->RunIn(Node::kClient, [&] {
      auto p = probe::New({.Privileged = true, .Results = q, .LateWindow = late_window});
      ASSERT_TRUE(p) << p.error().message();
      fn(**p);
      EXPECT_TRUE((*p)->Close());
    }));
  }

  // Starts tcpdump on the client's link to r1 (at most 10 s) and returns
  // once it listens; the future holds what it printed.
  static std::future<test::ProcessResult> Tcpdump(std::vector<std::string> args) {
    std::vector<std::string> argv{"timeout", "10", "tcpdump", "-i", "east", "-n", "-l",
                                  "--immediate-mode"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto f = std::async(std::launch::async,
                        [argv] { return lab_->Exec(Node::kClient, argv, 20); });
    for (int i = 0; i < 100; ++i) {
      auto ss = lab_->Exec(Node::kClient, {"ss", "-0", "-p"});
      if (ss.out.find("tcpdump") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);  // its filter is set just after the socket
    return f;
  }

  static int listen_fd_;
};
int LabRawProberTest::listen_fd_ = -1;

TEST_F(LabRawProberTest, LabRawCapabilities) {
  auto q = std::make_shared<probe::ResultQueue>();
  WithProber(q, [](probe::Prober& p) {
    auto caps = p.Caps();
    EXPECT_TRUE(caps.Privileged && caps.ParisUDP && caps.ParisTCP && caps.Paris);
    EXPECT_NE(caps.Methods["tcp"].find("raw SYN"), std::string::npos) << caps.Methods["tcp"];
    for (const auto& note : caps.Notes) {
      EXPECT_EQ(note.find("Paris: ICMP only"), std::string::npos) << note;
      EXPECT_EQ(note.find("connect()"), std::string::npos) << note;
    }
  });
}

// TTL 2 expires at r2 or r3, whichever r1's hash picked for the flow.
TEST_F(LabRawProberTest, LabRawParisFlowsKeepToOneBranch) {
  struct Case {
    const char* name;
    std::string proto;
    bool oneFlow;  // every probe with FlowID 7; else FlowID 1..n (0: classic)
    bool classic;
    size_t branches;
  };
  const std::vector<Case> cases = {
      {"paris udp, one flow", "udp", true, false, 1},
      {"paris tcp, one flow", "tcp", true, false, 1},
      {"paris udp, many flows", "udp", false, false, 2},
      {"paris tcp, many flows", "tcp", false, false, 2},
      {"classic udp", "udp", false, true, 2},
  };
  constexpr int kProbes = 24;  // one branch for 24 random flows: 2^-23
  for (const Case& c : cases) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (v6 ? " IPv6" : " IPv4"));
      const std::set<IpAddr> branches = {Lab::Addr(Node::kR2, v6), Lab::Addr(Node::kR3, v6)};
      auto q = std::make_shared<probe::ResultQueue>();
      WithProber(q, [&](probe::Prober& p) {
        SCOPED_TRACE(std::string(c.name) + (v6 ? " IPv6" : " IPv4"));
        std::set<IpAddr> seen;
        for (int i = 1; i <= kProbes; ++i) {
          Request req{.Dst = Lab::Addr(Node::kServer, v6), .TTL = 2, .Proto = c.proto,
                      .Port = c.proto == "udp" ? 33434 : kOpenPort, .Timeout = 1500ms,
                      .Tag = static_cast<uint64_t>(i)};
          if (c.classic) req.Port = 33434 + i;  // classic probes change their ports
          if (!c.classic) req.FlowID = c.oneFlow ? 7 : static_cast<uint16_t>(i * 97);
          auto sent = p.Send(req);
          ASSERT_TRUE(sent) << sent.error().message();
          auto got = Collect(*q, 1);
          ASSERT_EQ(got.size(), 1u);
          const Result& r = got.begin()->second;
          EXPECT_EQ(r.Kind, "ttl") << "probe " << i << (r.Err ? ": " + r.Err->message() : "");
          EXPECT_TRUE(branches.count(r.From)) << "probe " << i << " from " << r.From.ToString();
          seen.insert(r.From);
        }
        EXPECT_EQ(seen.size(), c.branches);
      });
    }
  }
}

// The client's kernel would reset a SYN-ACK for a port it does not know;
// dropping SYN-ACKs before its TCP layer (our capture sees them first)
// leaves our reset as the only one, so the server's half-open connection
// ends only if we send it.
TEST_F(LabRawProberTest, LabRawSynOpenAndClosedPorts) {
  ASSERT_TRUE(lab_->AddRule(Node::kClient, "input",
                            "tcp dport 16384-32767 tcp flags & (syn | ack) == syn | ack counter drop"))
      << lab_->error();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const IpAddr server = Lab::Addr(Node::kServer, v6);
    // One reset from the client on its link to r1, within 10 s.
    const std::string rst = v6 ? "ip6 and ip6[6] == 6 and ip6[53] & 4 != 0"
                               : "ip and tcp[tcpflags] & tcp-rst != 0";
    auto tcpdump = Tcpdump({"-c", "1", "-Q", "out", rst});
    auto q = std::make_shared<probe::ResultQueue>();
    WithProber(q, [&](probe::Prober& p) {
      const struct {
        int port, ttl;
        std::string kind;
        IpAddr from;
      } want[] = {
          {kOpenPort, 10, "synack", server},
          {kClosedPort, 10, "rst", server},
          {kOpenPort, 1, "ttl", Lab::Addr(Node::kR1, v6)},
      };
      uint64_t tag = 0;
      for (const auto& w : want) {
        ASSERT_TRUE(p.Send({.Dst = server, .TTL = w.ttl, .Proto = "tcp", .Port = w.port,
                            .Timeout = 1500ms, .Tag = ++tag}));
      }
      auto got = Collect(*q, tag);
      ASSERT_EQ(got.size(), tag);
      for (uint64_t i = 1; i <= tag; ++i) {
        const auto& w = want[i - 1];
        const Result& r = got[i];
        EXPECT_EQ(r.Kind, w.kind) << "port " << w.port << (r.Err ? ": " + r.Err->message() : "");
        EXPECT_EQ(r.From, w.from) << "port " << w.port;
        EXPECT_GT(r.ReplyTTL, 0) << "port " << w.port;
        EXPECT_GT(r.RTT, 0ns);
        EXPECT_FALSE(r.Late);
      }
    });
    auto seen = tcpdump.get();
    EXPECT_NE(seen.out.find(v6 ? "Flags [R]" : "Flags [R]"), std::string::npos)
        << "no reset from the client: " << seen.out << seen.err;
    // The reset ended the half-open connection; nothing remains.
    auto ss = lab_->Exec(Node::kServer, {"ss", "-Htn", "state", "syn-recv", "state", "established",
                                         fmt::format("( sport = :{} )", kOpenPort)});
    EXPECT_EQ(ss.code, 0) << ss.err;
    EXPECT_EQ(ss.out, "") << "connections left at the server";
  }
  EXPECT_GT(lab_->Packets(Node::kClient, "input"), 0) << "no SYN-ACK reached the client";
}

// Between the probes of one flow only the UDP checksum and, on IPv4, the
// identification change, and both carry the same value.
TEST_F(LabRawProberTest, LabRawParisUDPChecksumIsTheIdentification) {
  constexpr int kProbes = 3;
  auto tcpdump = Tcpdump({"-c", std::to_string(kProbes), "-x", "-Q", "out", "udp dst port 33434"});
  auto q = std::make_shared<probe::ResultQueue>();
  WithProber(q, [&](probe::Prober& p) {
    for (int i = 1; i <= kProbes; ++i) {
      ASSERT_TRUE(p.Send({.Dst = Lab::Addr(Node::kServer, false), .TTL = 2, .Proto = "udp",
                          .Port = 33434, .FlowID = 7, .Tag = static_cast<uint64_t>(i)}));
    }
    EXPECT_EQ(Collect(*q, kProbes).size(), static_cast<size_t>(kProbes));
  });
  // "-x" prints each IP packet as lines "0x0000:  4500 001c 1234 0000 ...";
  // the identification is the third word of line 0x0000, the UDP checksum
  // (bytes 26-27) the sixth of line 0x0010.
  auto out = tcpdump.get().out;
  std::set<std::string> ids, sports;
  int packets = 0;
  for (size_t at = out.find("0x0000:"); at != std::string::npos; at = out.find("0x0000:", at + 1)) {
    std::istringstream first(out.substr(at + 7, 60));
    std::string w[8];
    for (auto& x : w) first >> x;
    size_t second = out.find("0x0010:", at);
    ASSERT_NE(second, std::string::npos) << out;
    std::istringstream next(out.substr(second + 7, 60));
    std::string v[8];
    for (auto& x : v) next >> x;
    EXPECT_EQ(w[2], v[5]) << "identification and UDP checksum differ:\n" << out;
    ids.insert(w[2]);
    sports.insert(v[2]);
    ++packets;
  }
  EXPECT_EQ(packets, kProbes) << out;
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProbes)) << "one identification per probe";
  EXPECT_EQ(sports, std::set<std::string>{"4007"}) << "the source port of flow 7";
}

// A SYN-ACK that comes after its probe was given up still gets our reset:
// the probe times out at once (no late window), the server's answer comes
// a second later, and the half-open connection must not stay.
TEST_F(LabRawProberTest, LabRawLateSynAckStillGetsOurReset) {
  ASSERT_TRUE(lab_->AddRule(Node::kClient, "input",
                            "tcp dport 16384-32767 tcp flags & (syn | ack) == syn | ack counter drop"))
      << lab_->error();
  // r2, on the way back, holds up the server's first SYN-ACK.
  ASSERT_TRUE(lab_->AddRule(Node::kR2, "forward",
                            fmt::format("tcp sport {} tcp flags & (syn | ack) == syn | ack drop",
                                        kOpenPort)))
      << lab_->error();
  auto tcpdump = Tcpdump({"-c", "1", "-Q", "out", "ip and tcp[tcpflags] & tcp-rst != 0"});
  auto q = std::make_shared<probe::ResultQueue>();
  WithProber(
      q,
      [&](probe::Prober& p) {
        ASSERT_TRUE(p.Send({.Dst = Lab::Addr(Node::kServer, false), .Proto = "tcp",
                            .Port = kOpenPort, .Timeout = 1us, .Tag = 1}));
        auto got = Collect(*q, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[1].Kind, "timeout");
        // The server sends its SYN-ACK again after a second; this one passes.
        EXPECT_TRUE(lab_->ClearRules(Node::kR2));
        tcpdump.wait();  // the prober lives until the reset went out (or 10 s)
      },
      -1ns);
  auto seen = tcpdump.get();
  EXPECT_NE(seen.out.find("Flags [R]"), std::string::npos) << "no reset: " << seen.out << seen.err;
  EXPECT_GT(lab_->Packets(Node::kClient, "input"), 0) << "no SYN-ACK reached the client";
  auto ss = lab_->Exec(Node::kServer, {"ss", "-Htn", "state", "syn-recv", "state", "established",
                                       fmt::format("( sport = :{} )", kOpenPort)});
  EXPECT_EQ(ss.out, "") << "connections left at the server";
}

// When the kernel's own connections may take ports of the raw range, raw
// probes keep off them: a reset there could end a real connection.
TEST_F(LabRawProberTest, LabRawKeepsOffTheKernelsPorts) {
  auto set = [](const char* range) {
    auto r = lab_->Exec(Node::kClient,
                        {"sysctl", "-qw", std::string("net.ipv4.ip_local_port_range=") + range});
    EXPECT_EQ(r.code, 0) << r.err;
  };
  set("20000 40000");
  auto q = std::make_shared<probe::ResultQueue>();
  WithProber(q, [&](probe::Prober& p) {
    bool noted = false;
    for (const auto& n : p.Caps().Notes) noted |= n.find("20000-40000") != std::string::npos;
    EXPECT_TRUE(noted);
    const IpAddr server = Lab::Addr(Node::kServer, false);
    // Flow 3616 leaves from port 20000, inside the kernel's range.
    auto refused = p.Send({.Dst = server, .Proto = "tcp", .Port = kClosedPort, .FlowID = 3616});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(probe::kErrUnavailable)) << refused.error().message();
    // Classic probes take pool ports below 20000; RSTs from the closed port
    // come back to them. 20 outstanding at once.
    constexpr int kProbes = 20;
    auto tcpdump = Tcpdump({"-c", std::to_string(kProbes), "-Q", "out",
                            fmt::format("tcp dst port {}", kClosedPort)});
    for (uint64_t tag = 1; tag <= kProbes; ++tag) {
      ASSERT_TRUE(p.Send({.Dst = server, .Proto = "tcp", .Port = kClosedPort, .Tag = tag}));
    }
    auto got = Collect(*q, kProbes);
    EXPECT_EQ(got.size(), static_cast<size_t>(kProbes));
    for (const auto& [tag, r] : got) EXPECT_EQ(r.Kind, "rst") << tag;
    auto out = tcpdump.get().out;
    int seen = 0;
    // Lines read "... IP 10.66.1.1.<port> > 10.66.4.2.8444: Flags [S] ...".
    for (size_t at = out.find("10.66.1.1."); at != std::string::npos;
         at = out.find("10.66.1.1.", at + 1)) {
      const int port = std::atoi(out.c_str() + at + 10);
      EXPECT_TRUE(port >= 16384 && port < 20000) << "source port " << port;
      ++seen;
    }
    EXPECT_EQ(seen, kProbes) << out;
  });
  set("32768 60999");
}

}  // namespace
}  // namespace tarnd
