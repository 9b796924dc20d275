// A real engine with the real prober in the lab's client namespace. Two
// targets, two addresses of the server behind r1..r3, share the probes of
// the three routers; the last router drops a known share of the probes
// towards one of them, and that loss shows at its destination and nowhere
// else. A target bound to a second interface probes from its address.
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/engine/engine.h"
#include "core/history/history_query.h"
#include "core/resolve/resolver.h"
#include "probe/new_prober.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"

namespace tarnd {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using test::Node;

constexpr int kIntervalMs = 100;
constexpr int64_t kRounds = 250;     // per target; 25 s at 100 ms
constexpr auto kRoundsWait = 40s;    // generous: the rounds take 25 s
constexpr int kDropPercent = 20;
// A second address of the server: its own target, the same path.
constexpr const char* kLossyAddr = "10.66.4.3";

// The engine's log lines, kept for a failure message.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  LogFunc Func() {
    return [this](LogLevel, std::string_view s) {
      std::lock_guard lock(mu);
      lines.emplace_back(s);
    };
  }
  std::string Text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Answers every lookup with "no such host": the targets are addresses, and
// no DNS query may leave the lab.
class NoDns final : public core::Resolver {
 public:
  Expected<std::vector<std::string>> LookupAddr(const Context&, const IpAddr&,
                                                std::chrono::nanoseconds) override {
    return Fail(core::kErrNoSuchHost);
  }
  Expected<std::vector<IpAddr>> LookupNetIP(const Context&, std::string_view, std::string_view,
                                            std::chrono::nanoseconds) override {
    return Fail(core::kErrNoSuchHost);
  }
  Expected<std::vector<std::string>> LookupTXT(const Context&, std::string_view,
                                               std::chrono::nanoseconds) override {
    return Fail(core::kErrNoSuchHost);
  }
};

class LabEngineTest : public test::LabSuite {
 protected:
  void SetUp() override {
    LabSuite::SetUp();
    if (HasFatalFailure()) return;
    // Every answer counts here: no router may hold back its ICMP errors.
    for (Node n : {Node::kR1, Node::kR2, Node::kR3}) {
      auto r = lab_->Exec(n, {"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0"});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    auto r = lab_->Exec(Node::kServer, {"ip", "addr", "add", std::string(kLossyAddr) + "/24", "dev", "west"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void TearDown() override {
    ClearRouterRules();
    lab_->Exec(Node::kServer, {"ip", "addr", "del", std::string(kLossyAddr) + "/24", "dev", "west"});
  }

  static core::Options EngineOptions(LogLines& log) {
    core::Options o;
    o.Mode = std::string(core::kModeCLI);
    o.Privileged = geteuid() == 0;
    o.Log = log.Func();
    o.Resolver = std::make_shared<NoDns>();
    o.NewProber = [](bool privileged, std::shared_ptr<probe::ResultQueue> results, LogFunc log,
                     std::chrono::nanoseconds late) {
      probe::Options po;
      po.Privileged = privileged;
      po.Results = std::move(results);
      po.Log = std::move(log);
      po.LateWindow = late;
      return probe::New(std::move(po));
    };
    return o;
  }

};

// What "no loss" is allowed to be: a lost answer in a thousand.
constexpr double kNoLoss = 0.001;

// The share of `n` trials within which a binomial count with probability p
// lands but for about one run in a million (4.9 standard deviations), in
// percent, plus one trial for the rounding of small counts.
double Tolerance(double p, int64_t n) {
  return 4.9 * 100 * std::sqrt(p * (1 - p) / static_cast<double>(n)) + 100.0 / static_cast<double>(n);
}

TEST_F(LabEngineTest, SharedHopsAreCoalescedAndLossShowsAtTheHopThatDropsIt) {
  ASSERT_TRUE(lab_->AddRule(Node::kR3, "forward",
                            fmt::format("ip daddr {} numgen random mod 100 < {} counter drop", kLossyAddr,
                                        kDropPercent)))
      << lab_->error();

  LogLines log;
  auto made = core::Engine::New(EngineOptions(log));
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<core::Engine> e = std::move(*made);
  model::Config cfg = model::DefaultConfig();
  cfg.ID.clear();
  cfg.Name = "lab";
  cfg.TimeoutMs = 1000;  // lost probes end their rounds soon
  cfg.MaxHops = 8;
  auto saved = e->SaveConfig(cfg);
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string serverAddr = Lab::Addr(Node::kServer, false).ToString();
  auto clean = e->AddTarget({.Address = serverAddr, .IntervalMs = kIntervalMs, .ConfigID = saved->ID});
  auto lossy = e->AddTarget({.Address = kLossyAddr, .IntervalMs = kIntervalMs, .ConfigID = saved->ID});
  ASSERT_TRUE(clean && lossy);

  // The engine's tasks, and with them the prober's sockets, live in the
  // client's namespace: threads inherit the namespace of their creator.
  Context ctx = Context::Background().WithCancel();
  bool started = false;
  ASSERT_TRUE(lab_->RunIn(Node::kClient, [&] { started = e->Start(ctx).has_value(); }));
  ASSERT_TRUE(started);
  ASSERT_TRUE(e->GetStatus().ProberError.empty()) << e->GetStatus().ProberError << "\n" << log.Text();

  auto samplesOf = [&](const std::string& id) -> int64_t {
    for (const model::TargetState& s : e->Targets())
      if (s.ID == id) return s.Samples;
    return -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + kRoundsWait;
  while ((samplesOf(clean->ID) < kRounds || samplesOf(lossy->ID) < kRounds) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // polling the engine, bounded by the deadline
  }
  EXPECT_EQ(e->PauseTargets({clean->ID, lossy->ID}, true), 2);
  const int64_t roundsClean = samplesOf(clean->ID), roundsLossy = samplesOf(lossy->ID);
  ASSERT_GE(roundsClean, kRounds) << log.Text();
  ASSERT_GE(roundsLossy, kRounds) << log.Text();

  // Each round after the first probes TTL 1 … 6 (the server answers at 4).
  // The routers' TTLs 1 … 3 are the same probes for both targets, so of two
  // rounds within an interval one joins the other's: three slots for every
  // two rounds. Rounds still open at the pause were started (and may have
  // joined) but are not recorded: a lost probe holds its round and those
  // after it for its timeout and the prober's late window (1 s + 2 s), so
  // at most 40 rounds a target.
  core::Status st = e->GetStatus();
  const uint64_t rounds = static_cast<uint64_t>(roundsClean + roundsLossy);
  const uint64_t begun = rounds + 2 * 40;
  std::cout << "rounds " << rounds << ", sent " << st.Sent << ", coalesced " << st.Coalesced
            << ", overscheduled " << st.Overscheduled << "\n";
  EXPECT_GE(st.Coalesced, rounds);
  EXPECT_LE(st.Coalesced, 3 * begun / 2 + 3);
  EXPECT_LE(st.Sent + st.Coalesced, 6 * begun + 2 * 8);

  // Per hop: no loss at the routers; the drop rule's share at the lossy
  // destination, none at the clean one.
  for (const auto& [id, dropPct] :
       std::vector<std::pair<std::string, int>>{{clean->ID, 0}, {lossy->ID, kDropPercent}}) {
    SCOPED_TRACE(id == clean->ID ? "clean target" : "lossy target");
    core::Focus all;
    all.All = true;
    auto tr = e->Trace(id, all);
    ASSERT_TRUE(tr) << tr.error().message();
    ASSERT_TRUE(tr->Route);
    const std::vector<model::Hop>& hops = *tr->Route;
    ASSERT_EQ(hops.size(), 4u);
    for (int ttl = 1; ttl <= 3; ++ttl) {
      const model::Hop& h = hops[ttl - 1];
      EXPECT_EQ(h.TTL, ttl);
      EXPECT_EQ(h.IP, Lab::Addr(static_cast<Node>(ttl), false).ToString());
      EXPECT_GE(h.Count, kRounds);
      EXPECT_LE(h.PL, Tolerance(kNoLoss, h.Count)) << "TTL " << ttl << ": " << h.Lost << " of " << h.Count;
      std::cout << (id == clean->ID ? "clean" : "lossy") << " TTL " << ttl << ": " << h.Lost << " lost of "
                << h.Count << " (" << h.PL << " %)\n";
    }
    const model::Hop& d = hops[3];
    EXPECT_TRUE(d.Dst);
    EXPECT_EQ(d.TTL, 4);
    EXPECT_EQ(d.IP, id == clean->ID ? serverAddr : std::string(kLossyAddr));
    EXPECT_GE(d.Count, kRounds);
    EXPECT_NEAR(d.PL, dropPct, Tolerance(dropPct > 0 ? dropPct / 100.0 : kNoLoss, d.Count))
        << d.Lost << " of " << d.Count;
    std::cout << (id == clean->ID ? "clean" : "lossy") << " destination: " << d.Lost << " lost of " << d.Count
              << " (" << d.PL << " %)\n";
  }

  ctx.Cancel();
  EXPECT_TRUE(e->Wait(15s));
}

// A target bound to an interface by name probes from that interface's first
// address of the family, not from the one the kernel would pick: a second
// link joins the client to r1 (client "east2", r1 "west2"), and east2's
// first addresses (10.66.6.1, fd66:6::1) are not on the target's subnet,
// where the kernel would take 10.66.5.1 / fd66:5::1. r1 counts what
// arrives from the first addresses, and routes the answers back.
TEST_F(LabEngineTest, ATargetBoundToAnInterfaceProbesFromItsAddress) {
  const std::string r1 = lab_->Ns(Node::kR1);
  const std::vector<std::pair<Node, std::vector<std::string>>> setup = {
      {Node::kClient, {"ip", "link", "add", "east2", "type", "veth", "peer", "name", "west2", "netns", r1}},
      {Node::kClient, {"ip", "addr", "add", "10.66.6.1/24", "dev", "east2"}},
      {Node::kClient, {"ip", "addr", "add", "10.66.5.1/24", "dev", "east2"}},
      // IPv6 lists the newest global address first.
      {Node::kClient, {"ip", "addr", "add", "fd66:5::1/64", "dev", "east2", "nodad"}},
      {Node::kClient, {"ip", "addr", "add", "fd66:6::1/64", "dev", "east2", "nodad"}},
      {Node::kClient, {"ip", "link", "set", "east2", "up"}},
      {Node::kR1, {"ip", "addr", "add", "10.66.5.2/24", "dev", "west2"}},
      {Node::kR1, {"ip", "addr", "add", "fd66:5::2/64", "dev", "west2", "nodad"}},
      {Node::kR1, {"ip", "link", "set", "west2", "up"}},
      {Node::kR1, {"ip", "route", "add", "10.66.6.0/24", "via", "10.66.5.1"}},
      {Node::kR1, {"ip", "route", "add", "fd66:6::/64", "via", "fd66:5::1"}},
  };
  struct RemoveLink {
    Lab* lab;
    ~RemoveLink() { lab->Exec(Node::kClient, {"ip", "link", "del", "east2"}); }
  } remove{lab_};
  for (const auto& [node, argv] : setup) {
    auto r = lab_->Exec(node, argv);
    ASSERT_EQ(r.code, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << r.err;
  }
  // The premise: the first address of each family is not the kernel's pick.
  for (const auto& [family, first, kernels] : {std::tuple{"-4", "10.66.6.1/24", "10.66.5.1/24"},
                                               std::tuple{"-6", "fd66:6::1/64", "fd66:5::1/64"}}) {
    auto r = lab_->Exec(Node::kClient, {"ip", "-o", family, "addr", "show", "dev", "east2", "scope", "global"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_NE(r.out.find(first), std::string::npos) << r.out;
    EXPECT_LT(r.out.find(first), r.out.find(kernels)) << r.out;
  }
  ASSERT_TRUE(lab_->AddRule(Node::kR1, "input", "ip saddr 10.66.6.1 icmp type echo-request counter"))
      << lab_->error();
  ASSERT_TRUE(lab_->AddRule(Node::kR1, "input", "ip6 saddr fd66:6::1 icmpv6 type echo-request counter"))
      << lab_->error();

  LogLines log;
  auto made = core::Engine::New(EngineOptions(log));
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<core::Engine> e = std::move(*made);
  model::Config cfg = model::DefaultConfig();
  cfg.ID.clear();
  cfg.Name = "second interface";
  cfg.Interface = "east2";
  cfg.TimeoutMs = 1000;
  cfg.MaxHops = 4;
  auto saved = e->SaveConfig(cfg);
  ASSERT_TRUE(saved) << saved.error().message();
  auto v4 = e->AddTarget({.Address = "10.66.5.2", .IntervalMs = kIntervalMs, .ConfigID = saved->ID});
  auto v6 = e->AddTarget({.Address = "fd66:5::2", .IntervalMs = kIntervalMs, .ConfigID = saved->ID});
  ASSERT_TRUE(v4 && v6);

  Context ctx = Context::Background().WithCancel();
  bool started = false;
  ASSERT_TRUE(lab_->RunIn(Node::kClient, [&] { started = e->Start(ctx).has_value(); }));
  ASSERT_TRUE(started);
  constexpr int64_t kBoundRounds = 10;
  auto samplesOf = [&](const std::string& id) -> int64_t {
    for (const model::TargetState& s : e->Targets())
      if (s.ID == id) return s.Samples;
    return -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((samplesOf(v4->ID) < kBoundRounds || samplesOf(v6->ID) < kBoundRounds) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // polling the engine, bounded by the deadline
  }
  EXPECT_EQ(e->PauseTargets({v4->ID, v6->ID}, true), 2);
  ctx.Cancel();
  EXPECT_TRUE(e->Wait(15s));

  // Every round reached r1 from the first addresses and was answered there.
  EXPECT_GE(lab_->Packets(Node::kR1, "input"), 2 * kBoundRounds) << log.Text();
  for (const auto& [id, addr] : {std::pair{v4->ID, "10.66.5.2"}, std::pair{v6->ID, "fd66:5::2"}}) {
    SCOPED_TRACE(addr);
    core::Focus all;
    all.All = true;
    auto tr = e->Trace(id, all);
    ASSERT_TRUE(tr) << tr.error().message();
    ASSERT_TRUE(tr->Route);
    ASSERT_EQ(tr->Route->size(), 1u) << log.Text();
    const model::Hop& d = tr->Route->front();
    EXPECT_TRUE(d.Dst);
    EXPECT_EQ(d.IP, addr);
    EXPECT_GE(d.Count, kBoundRounds);
    EXPECT_EQ(d.Lost, 0) << log.Text();
  }
}

}  // namespace
}  // namespace tarnd
