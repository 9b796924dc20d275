// Hop names from a DNS server the test starts on the client namespace's own
// loopback: `tarnd trace` in the lab, pointed at that server, shows the
// routers' and the server's names in its grid and its --json trace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/names/dns_testing.h"
#include "core/resolve/cares_resolver.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/process.h"

namespace tarnd {
namespace {

using test::Lab;
using test::Node;

// "d.c.b.a.in-addr.arpa" of an IPv4 address.
std::string Arpa(const IpAddr& ip) {
  auto b = ip.bytes();
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]) + ".in-addr.arpa";
}

class LabNamesTest : public test::LabSuite {
 protected:
  void SetUp() override {
    test::LabSuite::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/tarnd-names-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_EQ(lab_->Exec(Node::kClient, {"ip", "link", "set", "lo", "up"}).code, 0);
  }
  void TearDown() override {
    dns_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<core::dnstest::TestDnsmasq> dns_;
};

TEST_F(LabNamesTest, LabTraceShowsTheServedNames) {
  const std::map<Node, std::string> names = {{Node::kR1, "r1.lab.test"},
                                             {Node::kR2, "ae-2.r2.lab.test"},
                                             {Node::kR3, "r3.lab.test"},
                                             {Node::kServer, "server.lab.test"}};
  std::vector<std::string> records;
  for (const auto& [node, name] : names) {
    records.push_back("--ptr-record=" + Arpa(Lab::Addr(node, false)) + "," + name);
  }
  dns_ = std::make_unique<core::dnstest::TestDnsmasq>(dir_, records, lab_->Ns(Node::kClient));
  test::RunOptions o;
  o.netns = lab_->Ns(Node::kClient);
  o.env = {std::string(core::kDnsServersEnv) + "=" + dns_->server()};
  // Ready when it answers inside the namespace (bounded).
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    lab_->RunIn(Node::kClient, [&] {
      core::CaresResolver res(core::CaresOptions{.servers = {dns_->server()}});
      up = res.LookupAddr(Context::Background(), Lab::Addr(Node::kR1, false),
                          std::chrono::milliseconds(200))
               .has_value();
    });
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "dnsmasq did not answer in the client namespace";

  test::ProcessResult r = test::RunTarnd(
      {"trace", Lab::Addr(Node::kServer, false).ToString(), "--count", "8", "--interval", "100ms",
       "--json"},
      o);
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  std::map<std::string, std::string> shown;  // ip -> name
  for (const auto& h : doc["targets"][0]["trace"]["route"]) shown[h.value("ip", "")] = h.value("name", "");
  for (const auto& [node, name] : names) {
    EXPECT_EQ(shown[Lab::Addr(node, false).ToString()], name) << Lab::Addr(node, false).ToString();
  }
  // The lab's addresses are private: no AS query was made.
  EXPECT_TRUE(dns_->Queries("TXT").empty());
}

}  // namespace
}  // namespace tarnd
