// The prober against real routers: the namespace lab's client probes the
// server through r1..r3 with ICMP, UDP and TCP over IPv4 and IPv6, with raw
// ICMP sockets (privileged) and with ping sockets and error queues (an
// unprivileged thread).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "probe/errors.h"
#include "probe/new_prober.h"
#include "probe/result_queue.h"
#include "probe/send_batch.h"
#include "probe/sock/sys_error.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"

// Designated initializers name only the fields a case sets; the rest keep
// their defaults on purpose.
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
constexpr auto kCollectWait = 20s;  // generous: answers take milliseconds

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// Drops this thread (only) to nobody; threads it starts inherit that.
bool DropThreadPrivileges() {
  return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
         syscall(SYS_setresuid, 65534, 65534, 65534) == 0;
}

// Results by tag, waiting until `n` arrived (or the wait ran out).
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

class LabProberTest : public test::LabSuite {
 protected:
  static void SetUpTestSuite() {
    LabSuite::SetUpTestSuite();
    if (!lab_->ok()) return;
    // A listener in the server for the open port, both families.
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
    ClearRouterRules();
    SetPingRange("1 0");
  }

  static void SetPingRange(const std::string& range) {
    auto r = lab_->Exec(Node::kClient, {"sysctl", "-qw", "net.ipv4.ping_group_range=" + range});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Runs `fn` on a thread in the client namespace, unprivileged when asked.
  static void InClient(bool unprivileged, const std::function<void()>& fn) {
    bool dropped = true;
    ASSERT_TRUE(lab_->RunIn(Node::kClient, [&] {
      if (unprivileged && !(dropped = DropThreadPrivileges())) return;
      fn();
    }));
    ASSERT_TRUE(dropped) << "could not drop to an unprivileged user";
  }

  static int listen_fd_;
};
int LabProberTest::listen_fd_ = -1;

struct Want {
  std::string kind;
  IpAddr from;  // invalid: no address
  int code = 0;
};

struct PathCase {
  const char* name;
  bool privileged;
  std::string proto;
  int port;  // destination port of the final probe
  bool ping_sockets = true;  // net.ipv4.ping_group_range admits the user
  bool batched = false;      // the probes are sent inside one SendBatch
};

// TTL 1..3 expire at r1..r3; TTL 10 reaches the server. Every hop shows in
// every mode: unprivileged UDP and TCP probes read the routers' answers from
// their own sockets' error queues, so they need no ping socket.
TEST_F(LabProberTest, LabProberEveryHopAndTheDestination) {
  const std::vector<PathCase> cases = {
      {"raw icmp", true, "icmp", 0},
      {"raw udp", true, "udp", 33434},
      {"raw tcp open", true, "tcp", kOpenPort},
      {"raw tcp closed", true, "tcp", kClosedPort},
      {"ping icmp", false, "icmp", 0},
      {"errqueue udp", false, "udp", 33434},
      {"errqueue tcp open", false, "tcp", kOpenPort},
      {"errqueue tcp closed", false, "tcp", kClosedPort},
      {"errqueue udp, no ping sockets", false, "udp", 33434, false},
      {"errqueue tcp open, no ping sockets", false, "tcp", kOpenPort, false},
      {"errqueue tcp closed, no ping sockets", false, "tcp", kClosedPort, false},
      {"raw icmp, one batch", true, "icmp", 0, true, true},
      {"raw udp, one batch", true, "udp", 33434, true, true},
      {"ping icmp, one batch", false, "icmp", 0, true, true},
      {"errqueue udp, one batch", false, "udp", 33434, true, true},
  };
  for (const PathCase& c : cases) {
    SetPingRange(c.ping_sockets ? "0 2147483647" : "1 0");
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (v6 ? " IPv6" : " IPv4"));
      std::map<uint64_t, Want> want;
      for (int ttl = 1; ttl <= 3; ++ttl) want[ttl] = {"ttl", Lab::Addr(static_cast<Node>(ttl), v6), 0};
      IpAddr server = Lab::Addr(Node::kServer, v6);
      if (c.proto == "icmp") want[10] = {"reply", server, 0};
      if (c.proto == "udp") want[10] = {"unreach", server, 3};
      if (c.proto == "tcp") want[10] = {c.port == kOpenPort ? "synack" : "rst", server, 0};

      auto q = std::make_shared<probe::ResultQueue>();
      InClient(!c.privileged, [&] {
        auto p = probe::New({.Privileged = c.privileged, .Results = q});
        ASSERT_TRUE(p) << p.error().message();
        auto caps = (*p)->Caps();
        EXPECT_EQ(caps.ICMP, c.ping_sockets || c.privileged);
        EXPECT_TRUE(caps.UDP && caps.TCP && caps.IPv6);
        {
          std::optional<probe::SendBatch> batch;
          if (c.batched) batch.emplace();
          for (const auto& [ttl, w] : want) {
            Request req{.Dst = server, .TTL = static_cast<int>(ttl), .Proto = c.proto,
                        .Port = c.port, .Timeout = 1500ms, .Tag = static_cast<uint64_t>(ttl)};
            auto sent = (*p)->Send(req);
            ASSERT_TRUE(sent) << sent.error().message();
          }
        }
        auto got = Collect(*q, want.size());
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [tag, w] : want) {
          const Result& r = got[tag];
          EXPECT_EQ(r.Kind, w.kind) << "TTL " << tag << (r.Err ? ": " + r.Err->message() : "");
          EXPECT_EQ(r.From, w.from) << "TTL " << tag;
          EXPECT_EQ(r.Code, w.code) << "TTL " << tag;
          EXPECT_EQ(r.TTL, static_cast<int>(tag));
          EXPECT_FALSE(r.Late) << "TTL " << tag;
          EXPECT_GT(r.RTT, 0ns);
          // A connect() outcome is no packet we read: it has no TTL.
          if (w.kind != "synack" && w.kind != "rst") {
            EXPECT_GT(r.ReplyTTL, 0) << "TTL " << tag;
          }
        }
        EXPECT_TRUE((*p)->Close());
      });
    }
  }
}

// A router that refuses a connect with an ICMP port unreachable makes it
// fail as a reset would (ECONNREFUSED); the ICMP message, read from the
// socket's error queue, tells the two apart: "unreach" from the router.
TEST_F(LabProberTest, LabProberConnectRefusedByARouterIsUnreachable) {
  constexpr int kRejectedPort = 8445;
  ASSERT_TRUE(lab_->AddRule(Node::kR3, "forward",
                            fmt::format("tcp dport {} counter reject with icmpx type port-unreachable",
                                        kRejectedPort)))
      << lab_->error();
  SetPingRange("1 0");
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto q = std::make_shared<probe::ResultQueue>();
    InClient(true, [&] {
      auto p = probe::New({.Results = q});
      ASSERT_TRUE(p);
      // A first probe settles the neighbours on the path: an answer that
      // comes back inside the connect() call that sent the SYN (the lab's
      // links resolve neighbours and forward synchronously) is lost to the
      // socket; real paths answer well after the call returns.
      ASSERT_TRUE((*p)->Send({.Dst = Lab::Addr(Node::kServer, v6), .Proto = "udp", .Tag = 2}));
      ASSERT_EQ(Collect(*q, 1).size(), 1u);
      ASSERT_TRUE((*p)->Send({.Dst = Lab::Addr(Node::kServer, v6), .Proto = "tcp",
                              .Port = kRejectedPort, .Timeout = 1500ms, .Tag = 1}));
      auto got = Collect(*q, 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[1].Kind, "unreach");
      EXPECT_EQ(got[1].Code, 3);
      EXPECT_EQ(got[1].From, Lab::Addr(Node::kR3, v6));
      EXPECT_TRUE((*p)->Close());
    });
  }
  EXPECT_EQ(lab_->Packets(Node::kR3, "forward"), 2);
}

// A probe whose packets a router drops times out; an answer after the
// timeout is late while the late window lasts, and a timeout without one.
TEST_F(LabProberTest, LabProberTimeoutsAndTheLateWindow) {
  ASSERT_TRUE(lab_->AddRule(Node::kR1, "forward", "ip daddr 10.66.4.2 udp dport 33500 counter drop"));
  ASSERT_TRUE(lab_->AddRule(Node::kR1, "forward", "ip6 daddr fd66:4::2 udp dport 33500 counter drop"));
  struct Case {
    const char* name;
    std::string proto;
    int port;
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds late_window;
    std::string kind;
    bool late;
  };
  const std::vector<Case> cases = {
      {"dropped", "udp", 33500, 300ms, -1ns, "timeout", false},
      {"dropped, late window", "udp", 33500, 300ms, 200ms, "timeout", false},
      {"answer after the timeout", "icmp", 0, 1us, 2s, "reply", true},
  };
  for (const Case& c : cases) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (v6 ? " IPv6" : " IPv4"));
      auto q = std::make_shared<probe::ResultQueue>();
      InClient(false, [&] {
        auto p = probe::New({.Privileged = true, .Results = q, .LateWindow = c.late_window});
        ASSERT_TRUE(p);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE((*p)->Send({.Dst = Lab::Addr(Node::kServer, v6), .Proto = c.proto,
                                .Port = c.port, .Timeout = c.timeout, .Tag = 7}));
        auto got = Collect(*q, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[7].Kind, c.kind);
        EXPECT_EQ(got[7].Late, c.late);
        if (c.kind == "timeout") {
          EXPECT_FALSE(got[7].From.valid());
          // Not delivered before the timeout plus the late window.
          EXPECT_GE(std::chrono::steady_clock::now() - start,
                    c.timeout + std::max(c.late_window, 0ns));
        }
        EXPECT_TRUE((*p)->Close());
      });
    }
  }
  EXPECT_GE(lab_->Packets(Node::kR1, "forward"), 4);
}

// Send refuses exactly what it cannot send, and every accepted probe comes
// back once, also when Close ends it.
TEST_F(LabProberTest, LabProberSendRefusesAndAccepts) {
  const IpAddr server = Lab::Addr(Node::kServer, false);
  const IpAddr server6 = Lab::Addr(Node::kServer, true);
  struct Case {
    const char* name;
    Request req;
    std::string error;  // empty: accepted
    bool unavailable;
  };
  const std::vector<Case> cases = {
      {"empty destination", {}, "probe: invalid destination invalid IP", false},
      {"unspecified", {.Dst = IpAddr::V4({})}, "probe: invalid destination 0.0.0.0", false},
      {"TTL 256", {.Dst = server, .TTL = 256}, "probe: TTL 256 out of range 1-255", false},
      {"negative timeout", {.Dst = server, .Timeout = -1s}, "probe: negative timeout", false},
      {"families", {.Dst = server, .Src = server6},
       "probe: source fd66:4::2 and destination 10.66.4.2 are different families", false},
      {"sctp", {.Dst = server, .Proto = "sctp"},
       "this probe type is not available here: unknown protocol \"sctp\"", true},
      {"Paris UDP", {.Dst = server, .Proto = "udp", .FlowID = 9, .Tag = 5}, "", false},
      {"Paris TCP", {.Dst = server, .Proto = "tcp", .Port = kOpenPort, .FlowID = 9, .Tag = 6}, "",
       false},
      {"Paris ICMP", {.Dst = server, .FlowID = 9, .Tag = 1}, "", false},
      {"UDP, upper case", {.Dst = server6, .Proto = " UDP ", .Tag = 2}, "", false},
      {"TCP", {.Dst = server, .Proto = "tcp", .Port = kOpenPort, .Tag = 3}, "", false},
      {"IPv4-mapped", {.Dst = *IpAddr::Parse("::ffff:10.66.4.2"), .Tag = 4}, "", false},
  };
  auto q = std::make_shared<probe::ResultQueue>();
  InClient(false, [&] {
    EXPECT_TRUE(probe::New({}).error().Is(probe::kErrResultsRequired));
    auto p = probe::New({.Privileged = true, .Results = q});
    ASSERT_TRUE(p);
    size_t accepted = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto sent = (*p)->Send(c.req);
      if (c.error.empty()) {
        EXPECT_TRUE(sent) << sent.error().message();
        ++accepted;
      } else {
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), c.error);
        EXPECT_EQ(sent.error().Is(probe::kErrUnavailable), c.unavailable);
      }
    }
    auto got = Collect(*q, accepted);
    EXPECT_EQ(got.size(), accepted);
    for (const auto& [tag, r] : got) EXPECT_NE(r.Kind, "error") << "tag " << tag;
    EXPECT_EQ(got[4].Kind, "reply");
    EXPECT_EQ(got[4].From, server);

    // Outstanding probes come back as errors when the prober closes.
    ASSERT_TRUE(lab_->AddRule(Node::kR1, "forward", "ip daddr 10.66.4.2 drop"));
    for (uint64_t tag = 10; tag < 13; ++tag) {
      ASSERT_TRUE((*p)->Send({.Dst = server, .Proto = tag == 11 ? "udp" : "icmp", .Tag = tag}));
    }
    EXPECT_TRUE((*p)->Close());
    EXPECT_TRUE((*p)->Close());
    auto closed = Collect(*q, 3);
    ASSERT_EQ(closed.size(), 3u);
    for (auto& [tag, r] : closed) {
      EXPECT_EQ(r.Kind, "error");
      ASSERT_TRUE(r.Err);
      EXPECT_TRUE(r.Err->Is(probe::kErrClosed));
    }
    auto after = (*p)->Send({.Dst = server, .Tag = 20});
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(probe::kErrClosed));
    EXPECT_TRUE(after.error().Is(probe::kErrProberClosed));
  });
}

// What the capability report says in each mode, and what an unprivileged
// prober without ping sockets refuses (echo) and still sends (UDP, TCP).
TEST_F(LabProberTest, LabProberCapsByMode) {
  struct Case {
    const char* name;
    bool privileged;
    bool drop;
    const char* ping_range;
    bool icmp;
    std::string icmp_method_start;
  };
  const std::vector<Case> cases = {
      {"root, raw sockets", true, false, "1 0", true, "raw ICMP socket"},
      {"root, not privileged", false, false, "0 2147483647", true, "datagram ICMP socket"},
      {"nobody asks for privilege", true, true, "0 2147483647", true, "datagram ICMP socket"},
      {"nobody without ping sockets", false, true, "1 0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPingRange(c.ping_range);
    auto q = std::make_shared<probe::ResultQueue>();
    InClient(c.drop, [&] {
      auto p = probe::New({.Privileged = c.privileged, .Results = q});
      ASSERT_TRUE(p);
      auto caps = (*p)->Caps();
      EXPECT_EQ(caps.ICMP, c.icmp);
      EXPECT_TRUE(caps.UDP && caps.TCP && caps.IPv6);
      // Raw sockets (and with them Paris UDP and TCP) only when privileged.
      const bool raw = c.privileged && !c.drop;
      EXPECT_EQ(caps.Privileged, raw);
      EXPECT_EQ(caps.ParisUDP, raw);
      EXPECT_EQ(caps.ParisTCP, raw);
      if (!raw) {
        const std::pair<const char*, const char*> refused[] = {
            {"udp", "Paris UDP needs raw sockets: run the privileged service"},
            {"tcp", "Paris TCP needs raw sockets (the kernel picks connect()'s source port): run "
                    "the privileged service"}};
        for (const auto& [proto, why] : refused) {
          auto sent = (*p)->Send({.Dst = Lab::Addr(Node::kR1, false), .Proto = proto,
                                  .FlowID = 9, .Tag = 3});
          ASSERT_FALSE(sent) << proto;
          EXPECT_TRUE(sent.error().Is(probe::kErrUnavailable));
          EXPECT_EQ(sent.error().message(),
                    std::string("this probe type is not available here: ") + why);
        }
      }
      if (c.icmp) {
        EXPECT_EQ(caps.Methods["icmp"].rfind(c.icmp_method_start, 0), 0u) << caps.Methods["icmp"];
      } else {
        ASSERT_FALSE(caps.Notes.empty());
        bool noted = false, still = false;
        for (const auto& n : caps.Notes) {
          noted |= n.find("ICMP: datagram ICMP sockets refused (net.ipv4.ping_group_range") == 0;
          still |= n.find("UDP and TCP probes still show every hop") != std::string::npos;
        }
        EXPECT_TRUE(noted);
        EXPECT_TRUE(still);
        EXPECT_FALSE(caps.Methods.count("icmp"));
        auto sent = (*p)->Send({.Dst = Lab::Addr(Node::kR1, false), .Tag = 1});
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().Is(probe::kErrUnavailable)) << sent.error().message();
        for (const char* proto : {"udp", "tcp"}) {
          auto ok = (*p)->Send({.Dst = Lab::Addr(Node::kR1, false), .Proto = proto, .Tag = 2});
          EXPECT_TRUE(ok) << proto << ": " << (ok ? "" : ok.error().message());
        }
      }
      if (!c.privileged || c.drop) {
        EXPECT_NE(caps.Methods["tcp"].find("error queue"), std::string::npos) << caps.Methods["tcp"];
      }
      if (c.privileged && c.drop) {
        ASSERT_FALSE(caps.Notes.empty());
        EXPECT_EQ(caps.Notes[0].rfind("Privileged mode requested but raw sockets were refused", 0),
                  0u);
      }
      EXPECT_TRUE((*p)->Close());
    });
  }
}

// Every socket the prober opened is closed once it is closed.
TEST_F(LabProberTest, LabProberClosesEverySocket) {
  SetPingRange("0 2147483647");
  for (bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "privileged" : "unprivileged");
    auto q = std::make_shared<probe::ResultQueue>();
    const int before = OpenFds();
    InClient(false, [&] {
      auto p = probe::New({.Privileged = privileged, .Results = q});
      ASSERT_TRUE(p);
      uint64_t tag = 0;
      for (bool v6 : {false, true}) {
        for (const char* proto : {"icmp", "udp", "tcp"}) {
          for (int ttl : {1, 10}) {
            ASSERT_TRUE((*p)->Send({.Dst = Lab::Addr(Node::kServer, v6), .TTL = ttl, .Proto = proto,
                                    .Port = std::string(proto) == "tcp" ? kOpenPort : 0,
                                    .Timeout = 500ms, .Src = Lab::Addr(Node::kClient, v6),
                                    .Tag = ++tag}));
          }
        }
      }
      EXPECT_EQ(Collect(*q, tag).size(), tag);
      EXPECT_GT(OpenFds(), before);
      EXPECT_TRUE((*p)->Close());
    });
    EXPECT_EQ(OpenFds(), before);
  }
}

}  // namespace
}  // namespace tarnd
