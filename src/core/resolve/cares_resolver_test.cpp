// The c-ares resolver against a real DNS server (dnsmasq) that the test
// starts on a free loopback port; answers change by rewriting its hosts
// file and sending SIGHUP.
#include "core/resolve/cares_resolver.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/names/dns_testing.h"
#include "core/resolve/resolve_target.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

// The test's dnsmasq with names from a hosts file that the test rewrites
// (then Reload makes dnsmasq read it again).
class Dnsmasq {
 public:
  // The hosts file is written before dnsmasq is built, because the command line already points at
  // it. server_ is declared after hosts_ and so is destroyed first.
  explicit Dnsmasq(const std::string& dir) : hosts_(dir + "/hosts") {
    SetHosts("10.66.1.1 alpha.test\nfd66::1 alpha.test\n10.66.1.2 beta.test\n");
    server_ = std::make_unique<dnstest::TestDnsmasq>(
        dir, std::vector<std::string>{"--addn-hosts=" + hosts_,
                                      "--txt-record=info.test,hello world"});
  }
  bool running() const { return server_->running(); }
  std::string server() const { return server_->server(); }
  void SetHosts(const std::string& text) {
    // Writes a sibling file and renames it over the old one, so dnsmasq cannot read a half-written
    // list. The temporary stream closes at the end of this statement, before the rename.
    std::ofstream(hosts_ + ".new") << text;
    std::filesystem::rename(hosts_ + ".new", hosts_);
  }
  void Reload() { server_->Reload(); }

 private:
  std::string hosts_;
  std::unique_ptr<dnstest::TestDnsmasq> server_;
};

// Members are destroyed in reverse order, so dnsmasq goes before the directory that holds its
// hosts file.
class CaresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_unique<Dnsmasq>(dir_.path());
    ASSERT_TRUE(dns_->running());
    resolver_ = std::make_shared<CaresResolver>(CaresOptions{.servers = {dns_->server()}});
    // Ready when it answers; bounded.
    for (int i = 0; i < 100; ++i) {
      // One short lookup per try: 100 tries of at most about 250 ms each, roughly 25 s in the
      // worst case.
      if (resolver_->LookupNetIP(Context::Background(), "ip4", "beta.test", 200ms)) return;
      std::this_thread::sleep_for(50ms);
    }
    // A fatal failure in SetUp keeps the test body from running.
    FAIL() << "dnsmasq did not answer";
  }
  // Waits (bounded) until alpha.test answers with `want` first.
  bool AlphaIs(const std::string& want) {
    for (int i = 0; i < 100; ++i) {
      // Polls because the reload is a signal that dnsmasq handles in its own time. An error or an
      // empty answer just counts as another try.
      auto r = resolver_->LookupNetIP(Context::Background(), "ip4", "alpha.test", 1s);
      if (r && !r->empty() && r->front().ToString() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  TempDir dir_;
  std::unique_ptr<Dnsmasq> dns_;
  std::shared_ptr<CaresResolver> resolver_;
};

std::vector<std::string> Texts(const std::vector<IpAddr>& v) {
  std::vector<std::string> out;
  for (const IpAddr& a : v) out.push_back(a.ToString());
  return out;
}

TEST_F(CaresTest, LooksUpByFamilyReverseAndTxt) {
  Context ctx = Context::Background();
  auto v4 = resolver_->LookupNetIP(ctx, "ip4", "alpha.test", 2s);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_THAT(Texts(*v4), ::testing::ElementsAre("10.66.1.1"));
  auto v6 = resolver_->LookupNetIP(ctx, "ip6", "alpha.test", 2s);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_THAT(Texts(*v6), ::testing::ElementsAre("fd66::1"));
  auto both = resolver_->LookupNetIP(ctx, "ip", "alpha.test", 2s);
  ASSERT_TRUE(both);
  // Unordered, since the test does not fix which family comes first.
  EXPECT_THAT(Texts(*both), ::testing::UnorderedElementsAre("10.66.1.1", "fd66::1"));

  auto missing = resolver_->LookupNetIP(ctx, "ip", "nowhere.test", 2s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoSuchHost)) << missing.error().message();
  // beta.test has only an IPv4 entry, so the "ip6" lookup itself fails and resolveTarget rewords
  // that error with the host name.
  auto no6 = resolveTarget(ctx, *resolver_, *ParseAddress("ipv6:beta.test"), 2s);
  ASSERT_FALSE(no6);
  EXPECT_EQ(no6.error().message(), "beta.test: no such host");

  auto names = resolver_->LookupAddr(ctx, *IpAddr::Parse("10.66.1.2"), 2s);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(*names, ::testing::Contains("beta.test"));
  auto txt = resolver_->LookupTXT(ctx, "info.test", 2s);
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_THAT(*txt, ::testing::ElementsAre("hello world"));
}

TEST_F(CaresTest, AnswersFollowTheServer) {
  // Pins the old answer first, so that the later check proves a change.
  ASSERT_TRUE(AlphaIs("10.66.1.1"));
  dns_->SetHosts("10.66.1.9 alpha.test\n");
  dns_->Reload();
  EXPECT_TRUE(AlphaIs("10.66.1.9"));
}

TEST_F(CaresTest, EngineFollowsANameWhoseAddressChanges) {
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(1'750'000'000)));
  Options o;
  o.Clock = clock;
  o.Resolver = resolver_;  // the default Async: a thread per job
  auto e = std::move(*Engine::New(o));
  auto t = e->AddTarget(AddParams{.Address = "alpha.test", .FollowIP = true});
  ASSERT_TRUE(t);
  auto resolved_ip = [&] { return e->Targets().at(0).ResolvedIP; };
  auto wait_for_ip = [&](const std::string& want) {
    // Waits up to 400 × 25 ms = 10 s of real time and then returns whatever is there, leaving the
    // verdict to the caller.
    for (int i = 0; i < 400 && resolved_ip() != want; ++i) std::this_thread::sleep_for(25ms);
    return resolved_ip();
  };
  e->Tick(clock->Now());
  std::string first = wait_for_ip("10.66.1.1");
  // alpha.test has both families and the engine may take either. With fd66::1 the wait above runs
  // its full 10 s before returning it.
  EXPECT_TRUE(first == "10.66.1.1" || first == "fd66::1") << first;

  dns_->SetHosts("10.66.1.7 alpha.test\n");
  dns_->Reload();
  // dnsmasq must serve the new address before the next tick, or the engine could look up the old
  // one again while its fake clock stands still.
  ASSERT_TRUE(AlphaIs("10.66.1.7"));
  clock->Advance(5min);
  e->Tick(clock->Now());
  EXPECT_EQ(wait_for_ip("10.66.1.7"), "10.66.1.7");
  auto comments = e->Comments(t->ID, {}, {});
  ASSERT_TRUE(comments);
  // Exactly one comment: the first resolution leaves none, only the change does.
  ASSERT_EQ(comments->size(), 1u);
  EXPECT_EQ((*comments)[0].Text, "IP address changed: " + first + " → 10.66.1.7");
}

TEST(CaresLimits, SilentServerTimesOutAndCancelEndsEarly) {
  dnstest::SilentPort silent;
  CaresResolver r(CaresOptions{.servers = {silent.server()}});
  auto start = std::chrono::steady_clock::now();
  auto got = r.LookupNetIP(Context::Background(), "ip4", "alpha.test", 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrLookupTimeout)) << got.error().message();
  // A wide margin over the 300 ms limit, to tolerate a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = r.LookupTXT(ctx, "info.test", 60s);
  // Joined before the fatal assertion below: that one returns on failure, and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kErrLookupTimeout));
}

}  // namespace
}  // namespace tarnd::core
