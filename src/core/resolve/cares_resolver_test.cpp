// The c-ares resolver against a real DNS server (dnsmasq) that the test
// starts on a free loopback port; answers change by rewriting its hosts
// file and sending SIGHUP.
#include "core/resolve/cares_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/resolve/resolve_target.h"

extern char** environ;

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

// A loopback UDP socket bound to a free port; kept open when `hold`.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
  LoopbackSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

class Dnsmasq {
 public:
  explicit Dnsmasq(const std::string& dir) : hosts_(dir + "/hosts") {
    LoopbackSocket probe;
    port_ = probe.port;
    probe.Close();
    SetHosts("10.66.1.1 alpha.test\nfd66::1 alpha.test\n10.66.1.2 beta.test\n");
    std::vector<std::string> args = {"dnsmasq",
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--addn-hosts=" + hosts_,
                                     "--local=/test/",
                                     "--txt-record=info.test,hello world",
                                     "--pid-file=",
                                     "--user=root",
                                     "--log-facility=" + dir + "/dnsmasq.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetHosts(const std::string& text) {
    std::ofstream(hosts_ + ".new") << text;
    std::filesystem::rename(hosts_ + ".new", hosts_);
  }
  void Reload() { ::kill(pid_, SIGHUP); }

 private:
  std::string hosts_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class CaresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_unique<Dnsmasq>(dir_.path());
    ASSERT_TRUE(dns_->running());
    resolver_ = std::make_shared<CaresResolver>(CaresOptions{.servers = {dns_->server()}});
    // Ready when it answers; bounded.
    for (int i = 0; i < 100; ++i) {
      if (resolver_->LookupNetIP(Context::Background(), "ip4", "beta.test", 200ms)) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "dnsmasq did not answer";
  }
  // Waits (bounded) until alpha.test answers with `want` first.
  bool AlphaIs(const std::string& want) {
    for (int i = 0; i < 100; ++i) {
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
  EXPECT_THAT(Texts(*both), ::testing::UnorderedElementsAre("10.66.1.1", "fd66::1"));

  auto missing = resolver_->LookupNetIP(ctx, "ip", "nowhere.test", 2s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoSuchHost)) << missing.error().message();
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
    for (int i = 0; i < 400 && resolved_ip() != want; ++i) std::this_thread::sleep_for(25ms);
    return resolved_ip();
  };
  e->Tick(clock->Now());
  std::string first = wait_for_ip("10.66.1.1");
  EXPECT_TRUE(first == "10.66.1.1" || first == "fd66::1") << first;

  dns_->SetHosts("10.66.1.7 alpha.test\n");
  dns_->Reload();
  ASSERT_TRUE(AlphaIs("10.66.1.7"));
  clock->Advance(5min);
  e->Tick(clock->Now());
  EXPECT_EQ(wait_for_ip("10.66.1.7"), "10.66.1.7");
  auto comments = e->Comments(t->ID, {}, {});
  ASSERT_TRUE(comments);
  ASSERT_EQ(comments->size(), 1u);
  EXPECT_EQ((*comments)[0].Text, "IP address changed: " + first + " → 10.66.1.7");
}

TEST(CaresLimits, SilentServerTimesOutAndCancelEndsEarly) {
  LoopbackSocket silent;  // bound, never answers
  CaresResolver r(CaresOptions{.servers = {"127.0.0.1:" + std::to_string(silent.port)}});
  auto start = std::chrono::steady_clock::now();
  auto got = r.LookupNetIP(Context::Background(), "ip4", "alpha.test", 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrLookupTimeout)) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = r.LookupTXT(ctx, "info.test", 60s);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kErrLookupTimeout));
}

}  // namespace
}  // namespace tarnd::core
