// Hop names and AS data from a DNS server the test starts on the client
// namespace's own loopback: `tarnd trace` in the lab, and "trace.get" of
// `tarnd serve` there, pointed at that server, show the routers' and the
// server's names and, for the public-looking ones, their AS numbers and
// names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/names/dns_testing.h"
#include "core/resolve/cares_resolver.h"
#include "tests/support/lab.h"
#include "tests/support/piped_child.h"
#include "tests/support/rpc_client.h"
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

// Starts dnsmasq with `records` on the client namespace's loopback and waits
// (bounded) until it answers the reverse query of `probe` there.
void StartDnsInClient(Lab& lab, const std::string& dir, const std::vector<std::string>& records,
                      const IpAddr& probe, std::unique_ptr<core::dnstest::TestDnsmasq>& dns) {
  ASSERT_EQ(lab.Exec(Node::kClient, {"ip", "link", "set", "lo", "up"}).code, 0);
  dns = std::make_unique<core::dnstest::TestDnsmasq>(dir, records, lab.Ns(Node::kClient));
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    lab.RunIn(Node::kClient, [&] {
      core::CaresResolver res(core::CaresOptions{.servers = {dns->server()}});
      up = res.LookupAddr(Context::Background(), probe, std::chrono::milliseconds(200)).has_value();
    });
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "dnsmasq did not answer in the client namespace";
}

class LabNamesTest : public test::LabSuite {
 protected:
  void SetUp() override {
    test::LabSuite::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/tarnd-names-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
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
  StartDnsInClient(*lab_, dir_, records, Lab::Addr(Node::kR1, false), dns_);
  if (HasFatalFailure()) return;
  test::RunOptions o;
  o.netns = lab_->Ns(Node::kClient);
  o.env = {std::string(core::kDnsServersEnv) + "=" + dns_->server()};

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

// The lab with the kinds of addresses a real path has: r2 answers from a
// carrier-grade NAT address, r3 from a public-looking ISP address and the
// server has a public-looking one; r1 stays private. Only the two public
// ones are asked about in the IP-to-ASN zone.
class LabNamesAsnTest : public test::LabSuite {
 protected:
  static constexpr const char* kCgnat = "100.64.0.2";
  static constexpr const char* kIsp = "198.51.100.3";
  static constexpr const char* kDestination = "203.0.113.10";

  // The routers' time-exceeded answers to the client take their source
  // from the return route, so giving that route another source address
  // makes the router answer from it.
  static void SetUpTestSuite() {
    LabSuite::SetUpTestSuite();
    if (!lab_->ok()) return;
    const std::pair<Node, std::vector<std::string>> steps[] = {
        {Node::kR2, {"ip", "addr", "add", std::string(kCgnat) + "/32", "dev", "lo"}},
        {Node::kR2, {"ip", "route", "replace", "10.66.1.0/24", "via", "10.66.2.1", "dev", "west",
                     "src", kCgnat}},
        {Node::kR3, {"ip", "addr", "add", std::string(kIsp) + "/32", "dev", "lo"}},
        {Node::kR3, {"ip", "route", "replace", "10.66.1.0/24", "via", "10.66.3.1", "dev", "west",
                     "src", kIsp}},
        {Node::kServer, {"ip", "addr", "add", std::string(kDestination) + "/32", "dev", "lo"}},
    };
    for (const auto& [node, argv] : steps) {
      test::ProcessResult r = lab_->Exec(node, argv);
      if (r.code != 0) setupError_ += r.err;
    }
  }
  void SetUp() override {
    LabSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(setupError_, "");
    char tmpl[] = "/tmp/tarnd-asn-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::vector<std::string> records = {
        "--ptr-record=" + Arpa(Lab::Addr(Node::kR1, false)) + ",r1.lab.test",
        "--ptr-record=" + Arpa(*IpAddr::Parse(kCgnat)) + ",cgn.r2.lab.test",
        "--ptr-record=" + Arpa(*IpAddr::Parse(kIsp)) + ",ae-3.r3.isp.test",
        "--ptr-record=" + Arpa(*IpAddr::Parse(kDestination)) + ",www.dst.test",
        "--txt-record=3.100.51.198.origin.asn.cymru.com,64500 | 198.51.100.0/24 | ZZ | arin | "
        "2001-01-01",
        "--txt-record=3.100.51.198.peer.asn.cymru.com,64501 | 198.51.100.0/24 | ZZ | arin | "
        "2001-01-01",
        "--txt-record=10.113.0.203.origin.asn.cymru.com,64501 | 203.0.113.0/24 | YY | ripencc | "
        "2002-02-02",
        "--txt-record=AS64500.asn.cymru.com,64500 | ZZ | arin | 2001-01-01 | EXAMPLE-ISP Example ISP",
        "--txt-record=AS64501.asn.cymru.com,64501 | YY | ripencc | 2002-02-02 | EXAMPLE-DST Example "
        "Destination",
    };
    StartDnsInClient(*lab_, dir_, records, Lab::Addr(Node::kR1, false), dns_);
  }
  void TearDown() override {
    dns_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> Env() const {
    return {std::string(core::kDnsServersEnv) + "=" + dns_->server()};
  }

  // The route's hops by address: what a trace shows of each.
  static std::map<std::string, nlohmann::json> ByIp(const nlohmann::json& trace) {
    std::map<std::string, nlohmann::json> out;
    if (!trace.contains("route") || !trace["route"].is_array()) return out;
    for (const auto& h : trace["route"]) out[h.value("ip", "")] = h;
    return out;
  }

  // What the test's server serves, hop by hop; AS 0 and an empty AS name
  // for the hops that are not public.
  void ExpectServed(const nlohmann::json& trace) {
    struct Want {
      std::string ip, name;
      int64_t asn;
      std::string asName;
    } const wants[] = {
        {Lab::Addr(Node::kR1, false).ToString(), "r1.lab.test", 0, ""},
        {kCgnat, "cgn.r2.lab.test", 0, ""},
        {kIsp, "ae-3.r3.isp.test", 64500, "EXAMPLE-ISP Example ISP"},
        {kDestination, "www.dst.test", 64501, "EXAMPLE-DST Example Destination"},
    };
    auto hops = ByIp(trace);
    for (const Want& w : wants) {
      SCOPED_TRACE(w.ip);
      ASSERT_TRUE(hops.contains(w.ip)) << trace.dump(2);
      const nlohmann::json& h = hops[w.ip];
      EXPECT_EQ(h.value("name", ""), w.name);
      EXPECT_EQ(h.value("asn", int64_t{0}), w.asn);
      EXPECT_EQ(h.value("asName", ""), w.asName);
    }
    // AS questions were asked about the public addresses only.
    const std::set<std::string> allowed = {
        "3.100.51.198.origin.asn.cymru.com", "3.100.51.198.peer.asn.cymru.com",
        "10.113.0.203.origin.asn.cymru.com", "10.113.0.203.peer.asn.cymru.com",
        "AS64500.asn.cymru.com", "AS64501.asn.cymru.com"};
    std::vector<std::string> txt = dns_->Queries("TXT");
    EXPECT_FALSE(txt.empty());
    for (const std::string& q : txt) EXPECT_TRUE(allowed.contains(q)) << q;
  }

  static inline std::string setupError_;
  std::string dir_;
  std::unique_ptr<core::dnstest::TestDnsmasq> dns_;
};

TEST_F(LabNamesAsnTest, LabTraceShowsNamesAndAsNumbers) {
  test::RunOptions o;
  o.netns = lab_->Ns(Node::kClient);
  o.env = Env();
  test::ProcessResult r = test::RunTarnd(
      {"trace", kDestination, "--count", "15", "--interval", "100ms", "--asn", "--json"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  ExpectServed(doc["targets"][0]["trace"]);
}

TEST_F(LabNamesAsnTest, LabServeTraceGetShowsNamesAndAsNumbers) {
  using Json = test::RpcClient::Json;
  auto child = test::PipedChild::StartTarnd({"serve"}, [&] {
    std::vector<std::string> env = Env();
    env.push_back("ROZO_DATA=" + dir_ + "/data");
    return env;
  }(), lab_->Ns(Node::kClient));
  ASSERT_TRUE(child);
  test::RpcClient rpc(child->stdout_fd(), child->stdin_fd(), false);
  auto result = [&](std::string_view method, const Json& params) {
    Json r = rpc.Call(method, params);
    EXPECT_TRUE(r.is_object() && r.contains("result")) << method << ": " << r.dump();
    return r.is_object() && r.contains("result") ? r["result"] : Json::object();
  };
  EXPECT_EQ(result("settings.set", {{"asnLookup", true}}).value("asnLookup", false), true);
  std::string config = result("configs.save", {{"name", "Lab ICMP"}, {"protocol", "icmp"},
                                               {"maxHops", 8}, {"timeoutMs", 1000}})
                           .value("id", "");
  std::string target =
      result("targets.add", {{"address", kDestination}, {"intervalMs", 300}, {"configId", config}})
          .value("id", "");
  ASSERT_FALSE(target.empty());
  // The lookups run in the background: ask until the destination's AS name
  // is in (bounded).
  Json trace;
  for (int i = 0; i < 100; ++i) {
    trace = result("trace.get", {{"target", target}});
    auto hops = ByIp(trace);
    if (hops.contains(kDestination) && hops[kDestination].contains("asName") &&
        hops.contains(kIsp) && hops[kIsp].contains("asName")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ExpectServed(trace);
  child->CloseStdin();
  EXPECT_EQ(child->Wait(std::chrono::seconds(25)), 0) << child->Stderr();
}

}  // namespace
}  // namespace tarnd
