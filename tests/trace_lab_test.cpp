// `tarnd trace` end to end: the built binary in the lab's client namespace
// traces the server through the three routers, and its output is checked
// as a person (grids), a program (--ndjson, --json) and a shell pipeline
// (a reader that goes away, Ctrl-C) meet it. Its loss figure is compared
// with mtr's on a path with a known loss.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/names/dns_testing.h"
#include "core/resolve/cares_resolver.h"
#include "tests/support/child.h"
#include "tests/support/lab.h"
#include "tests/support/lab_suite.h"
#include "tests/support/process.h"

namespace tarnd {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using test::Node;

std::string Server(bool v6 = false) { return Lab::Addr(Node::kServer, v6).ToString(); }
std::string Router(Node n, bool v6 = false) { return Lab::Addr(n, v6).ToString(); }

class LabTraceTest : public test::LabSuite {
 protected:
  void TearDown() override { ClearRouterRules(); }

  static test::RunOptions InClient(int timeout_seconds = 60) {
    test::RunOptions o;
    o.netns = lab_->Ns(Node::kClient);
    o.timeout_seconds = timeout_seconds;
    return o;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One printed grid: the title line's round count and the table's rows.
struct GridRow {
  std::string hop, address;
  double loss = 0;
  long sent = 0;
};
struct Grid {
  long rounds = 0;
  std::vector<GridRow> rows;
};

// Grids as printed: a blank line, "<title>  <time>  rounds N", the header,
// one row per hop. The Name column may be empty, so a row is read from
// both ends: Hop, Address first; Loss% and Sent seventh and sixth from last.
std::vector<Grid> ParseGrids(const std::string& out, const std::string& title) {
  std::vector<Grid> grids;
  const std::regex head("^" + std::regex_replace(title, std::regex(R"([.\[\]()])"), R"(\$&)") +
                        "  .+  rounds ([0-9]+)$");
  std::vector<std::string> lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, head)) continue;
    Grid g;
    g.rounds = std::stol(m[1]);
    EXPECT_TRUE(i > 0 && lines[i - 1].empty()) << "no blank line before the grid";
    EXPECT_EQ(Words(i + 1 < lines.size() ? lines[i + 1] : ""),
              (std::vector<std::string>{"Hop", "Address", "Name", "Loss%", "Sent", "Avg", "Min",
                                        "Max", "Cur", "Jitter"}));
    for (i += 2; i < lines.size() && !lines[i].empty(); ++i) {
      std::vector<std::string> w = Words(lines[i]);
      EXPECT_TRUE(w.size() == 9 || w.size() == 10) << lines[i];
      if (w.size() < 9) continue;
      g.rows.push_back({w[0], w[1], std::stod(w[w.size() - 7]), std::stol(w[w.size() - 6])});
    }
    --i;
    grids.push_back(std::move(g));
  }
  return grids;
}

// The path as the lab has it: r1, r2, r3 at TTL 1..3, then the server; the
// last row is the destination entry.
void ExpectLabPath(const std::vector<std::pair<std::string, std::string>>& hops, bool v6) {
  ASSERT_GE(hops.size(), 4u);
  EXPECT_EQ(hops[0], std::make_pair(std::string("1"), Router(Node::kR1, v6)));
  EXPECT_EQ(hops[1], std::make_pair(std::string("2"), Router(Node::kR2, v6)));
  EXPECT_EQ(hops[2], std::make_pair(std::string("3"), Router(Node::kR3, v6)));
  EXPECT_EQ(hops.back(), std::make_pair(std::string("dst"), Server(v6)));
  for (size_t i = 3; i + 1 < hops.size(); ++i) {
    EXPECT_EQ(hops[i].second, Server(v6)) << "hop " << hops[i].first;
  }
}

TEST_F(LabTraceTest, LabTraceGridsPerProtocol) {
  struct Case {
    std::string protocol;
    bool v6;
  } cases[] = {{"icmp", false}, {"udp", false}, {"tcp", false}, {"icmp", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + (c.v6 ? " IPv6" : " IPv4"));
    test::ProcessResult r = test::RunTarnd(
        {"trace", Server(c.v6), "--count", "5", "--interval", "100ms", "--protocol", c.protocol},
        InClient());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Grid> grids = ParseGrids(r.out, Server(c.v6));
    // A grid per pass that saw new rounds: one or several rounds each.
    ASSERT_GE(grids.size(), 1u) << r.out;
    EXPECT_LE(grids.size(), 5u) << r.out;
    for (size_t i = 1; i < grids.size(); ++i) EXPECT_GT(grids[i].rounds, grids[i - 1].rounds);
    const Grid& last = grids.back();
    EXPECT_GE(last.rounds, 5);
    std::vector<std::pair<std::string, std::string>> hops;
    for (const GridRow& row : last.rows) {
      hops.emplace_back(row.hop, row.address);
      EXPECT_EQ(row.loss, 0) << row.hop;
      EXPECT_EQ(row.sent, last.rounds) << row.hop;
    }
    ExpectLabPath(hops, c.v6);
  }
}

TEST_F(LabTraceTest, LabTraceNdjsonAndJson) {
  test::ProcessResult r = test::RunTarnd(
      {"trace", Server(), "--count", "5", "--interval", "100ms", "--ndjson"}, InClient());
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  std::string target;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"target", "address", "t", "route", "hops"}));
    if (target.empty()) target = j["target"];
    EXPECT_EQ(j["target"], target);
    EXPECT_EQ(j["address"], Server());
    ASSERT_TRUE(j["hops"].is_array());
    EXPECT_EQ(j["hops"].back()["ip"], Server());
    EXPECT_EQ(j["hops"].back()["dst"], true);
    EXPECT_EQ(j["hops"][0]["ip"], Router(Node::kR1));
  }
  EXPECT_EQ(target.size(), 13u);
  EXPECT_EQ(target[0], 't');

  r = test::RunTarnd({"trace", Server(), "--count", "5", "--interval", "100ms", "--json"},
                     InClient());
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("{\n  \"engine\": \"tarnlight 1.0.0\",\n")) << r.out;
  ASSERT_TRUE(r.out.ends_with("\n  \"version\": 1\n}\n")) << r.out;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["targets"].size(), 1u);
  const nlohmann::json& row = doc["targets"][0];
  EXPECT_EQ(row["address"], Server());
  EXPECT_GE(row["trace"]["sampleCount"].get<int64_t>(), 5);
  std::vector<std::pair<std::string, std::string>> hops;
  for (const auto& h : row["trace"]["route"]) {
    hops.emplace_back(h.value("dst", false) ? "dst" : std::to_string(h["ttl"].get<int>()),
                      h.value("ip", ""));
  }
  ExpectLabPath(hops, false);
}

// Two targets and --count 3: the trace ends only when both have three
// rounds; the lines of both come while it runs, and the --json document
// lists the targets in argument order.
TEST_F(LabTraceTest, LabTraceTwoTargetsBothReachTheCount) {
  test::ProcessResult r = test::RunTarnd(
      {"trace", Server(), Router(Node::kR2), "--count", "3", "--interval", "100ms", "--ndjson"},
      InClient());
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, int> rounds;  // by address
  for (const std::string& line : Lines(r.out)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    ++rounds[j["address"].get<std::string>()];
  }
  EXPECT_GE(rounds[Server()], 3);
  EXPECT_GE(rounds[Router(Node::kR2)], 3);
  EXPECT_EQ(rounds.size(), 2u);

  r = test::RunTarnd(
      {"trace", Server(), Router(Node::kR2), "--count", "3", "--interval", "100ms", "--json"},
      InClient());
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["targets"].size(), 2u);
  EXPECT_EQ(doc["targets"][0]["address"], Server());  // argument order
  EXPECT_EQ(doc["targets"][1]["address"], Router(Node::kR2));
  EXPECT_GE(doc["targets"][0]["trace"]["sampleCount"].get<int64_t>(), 3);
  EXPECT_GE(doc["targets"][1]["trace"]["sampleCount"].get<int64_t>(), 3);
  EXPECT_EQ(doc["targets"][1]["trace"]["route"].back()["ip"], Router(Node::kR2));
}

// `tarnd trace ... | head -3`: head leaves after the first grid's third
// line; the next grid meets a closed pipe, which ends the trace quietly with
// exit code 1.
TEST_F(LabTraceTest, LabTraceIntoClosedPipe) {
  test::ProcessResult r = test::RunProgram(
      {"bash", "-c",
       std::string("\"$0\" trace ") + Server() +
           " --interval 100ms | head -3; echo \"status ${PIPESTATUS[0]}\"",
       TARND_BINARY},
      InClient());
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[1].starts_with(Server() + "  ")) << lines[1];
  EXPECT_EQ(lines[3], "status 1");
  EXPECT_EQ(r.err, "");
}

// Ctrl-C: the trace stops, ends its --ndjson lines whole and exits 0; with
// --json it still writes its document.
TEST_F(LabTraceTest, LabTraceInterruptWritesDocument) {
  {
    test::Child child({TARND_BINARY, "trace", Server(), "--interval", "100ms", "--ndjson"},
                      InClient());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitForOutput("\"target\":", 30s)) << child.Wait().err;
    child.Signal(SIGINT);
    test::ProcessResult r = child.Wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("\n"));
    for (const std::string& line : Lines(r.out)) {
      EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
  }
  test::Child child({TARND_BINARY, "trace", Server(), "--interval", "100ms", "--json"},
                    InClient());
  ASSERT_TRUE(child.started());
  std::this_thread::sleep_for(1500ms);  // some rounds first; nothing is printed meanwhile
  child.Signal(SIGINT);
  test::ProcessResult r = child.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["version"], 1);
  EXPECT_GE(doc["targets"][0]["trace"]["sampleCount"].get<int64_t>(), 1);
}

TEST_F(LabTraceTest, LabTraceRejectedTarget) {
  test::ProcessResult r = test::RunTarnd({"trace", Server(), "bad..name"}, InClient());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: bad..name: \"bad..name\" is not a valid host name or IP address\n");
}

// r3 answers the probes it would forward to the server with an
// unreachable of each kind. The grid ends at hop 4, r3's unreachable
// answer, with the kind's mark after the row, instead of r3 at every TTL up
// to the maximum (and without a destination entry that never answered);
// the rows before it are printed as they always are.
TEST_F(LabTraceTest, LabTraceUnreachableEndsThePath) {
  struct Case {
    std::string reject, mark;
  } cases[] = {{"host-unreachable", "!H"}, {"net-unreachable", "!N"}, {"admin-prohibited", "!X"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reject);
    ClearRouterRules();
    ASSERT_TRUE(lab_->AddRule(Node::kR3, "forward",
                              "ip daddr " + Server() + " reject with icmp type " + c.reject))
        << lab_->error();
    test::ProcessResult r = test::RunTarnd(
        {"trace", Server(), "--count", "2", "--interval", "100ms", "--max-hops", "12"},
        InClient());
    ASSERT_EQ(r.code, 0) << r.err;
    // The last grid: its rows after the header.
    std::vector<std::string> lines = Lines(r.out);
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (Words(lines[i]).size() == 10 && Words(lines[i])[0] == "Hop") header = i;
    }
    ASSERT_LT(header, lines.size()) << r.out;
    std::vector<std::vector<std::string>> rows;
    for (size_t i = header + 1; i < lines.size() && !lines[i].empty(); ++i) {
      rows.push_back(Words(lines[i]));
    }
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0][1], Router(Node::kR1));
    EXPECT_EQ(rows[2][1], Router(Node::kR3));
    EXPECT_EQ(rows[2].size(), 9u) << "hop 3 is a time-exceeded answer: no mark";
    EXPECT_EQ(rows[3][0], "4");
    EXPECT_EQ(rows[3][1], Router(Node::kR3));
    EXPECT_EQ(rows[3].back(), c.mark) << lines[header + 4];
    // The mark follows the row: the columns before it keep their places.
    EXPECT_EQ(lines[header + 4].size(), lines[header + 3].size() + 1 + c.mark.size());
    // The destination never answered: the grid has no entry for it.
    EXPECT_EQ(r.out.find("dst"), std::string::npos) << r.out;
  }
}

// A name the lab's DNS server answers with NXDOMAIN at once: every command
// says so in one line and fails at once instead of waiting for rounds that
// never come; trace goes on with the targets that resolve and lets --count
// end the run.
TEST_F(LabTraceTest, LabUnresolvableNameFailsAtOnce) {
  char tmpl[] = "/tmp/tarnd-trace-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct RemoveDir {
    std::string d;
    ~RemoveDir() { std::filesystem::remove_all(d); }
  } remove{dir};
  ASSERT_EQ(lab_->Exec(Node::kClient, {"ip", "link", "set", "lo", "up"}).code, 0);
  core::dnstest::TestDnsmasq dns(
      dir, {"--local=/invalid/", "--host-record=ready.lab.test,192.0.2.1"}, lab_->Ns(Node::kClient));
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    lab_->RunIn(Node::kClient, [&] {
      core::CaresResolver res(core::CaresOptions{.servers = {dns.server()}});
      up = res.LookupNetIP(Context::Background(), "ip4", "ready.lab.test",
                           std::chrono::milliseconds(200))
               .has_value();
    });
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "dnsmasq did not answer in the client namespace";
  test::RunOptions o = InClient(30);
  o.env = {std::string(core::kDnsServersEnv) + "=" + dns.server()};

  test::ProcessResult alone =
      test::RunTarnd({"trace", "nosuchhost.invalid", "--count", "2"}, o);
  EXPECT_EQ(alone.code, 1);
  EXPECT_EQ(alone.out, "");
  ASSERT_TRUE(alone.err.starts_with("error: nosuchhost.invalid: ")) << alone.err;
  EXPECT_EQ(alone.err.find("lookup nosuchhost.invalid"), std::string::npos) << "the name twice: " << alone.err;
  EXPECT_EQ(std::count(alone.err.begin(), alone.err.end(), '\n'), 1) << alone.err;
  const std::string message = alone.err;

  test::ProcessResult both = test::RunTarnd(
      {"trace", Server(), "nosuchhost.invalid", "--count", "2", "--interval", "100ms"}, o);
  EXPECT_EQ(both.code, 1) << "a target could not be traced";
  EXPECT_EQ(both.err, message);
  std::vector<Grid> grids = ParseGrids(both.out, Server());
  ASSERT_FALSE(grids.empty()) << both.out;
  EXPECT_GE(grids.back().rounds, 2);
  EXPECT_EQ(both.out.find("nosuchhost"), std::string::npos);

  // The diagnosis and the report fail before their minutes of tracing.
  test::ProcessResult dg = test::RunTarnd({"diagnose", "nosuchhost.invalid", "--minutes", "5"}, o);
  EXPECT_EQ(dg.code, 1);
  EXPECT_EQ(dg.out, "");
  EXPECT_EQ(dg.err, message);
  test::ProcessResult rp = test::RunTarnd(
      {"report", "nosuchhost.invalid", "--minutes", "5", "--out", dir + "/r.html"}, o);
  EXPECT_EQ(rp.code, 1);
  EXPECT_EQ(rp.err, message);
  EXPECT_FALSE(std::filesystem::exists(dir + "/r.html"));
  EXPECT_FALSE(dns.Queries("A").empty());

  // Text that only looks like an address is refused without a lookup.
  test::ProcessResult ip = test::RunTarnd({"trace", "999.1.1.1", "--count", "2"}, o);
  EXPECT_EQ(ip.code, 1);
  EXPECT_EQ(ip.err,
            "error: 999.1.1.1: not an IPv4 address: it needs four numbers from 0 to 255 joined by "
            "dots (e.g. 192.0.2.1)\n");
}

// mtr's report rows: "  4.|-- 10.66.4.2   20.5%   200 ...".
std::vector<std::pair<std::string, double>> MtrHops(const std::string& report) {
  std::vector<std::pair<std::string, double>> hops;
  const std::regex row(R"(^\s*[0-9]+\.\|--\s+(\S+)\s+([0-9.]+)%\s+[0-9]+\s.*$)");
  for (const std::string& line : Lines(report)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) hops.emplace_back(m[1], std::stod(m[2]));
  }
  return hops;
}

// r3 drops 20 % of what it forwards towards the server. tarnd and mtr, run
// side by side for the same number of rounds, must see the same hops and
// the same destination loss within the binomial noise of two samples.
TEST_F(LabTraceTest, LabTraceLossAgreesWithMtr) {
  constexpr int kRounds = 200;
  ASSERT_TRUE(lab_->AddRule(Node::kR3, "forward",
                            "ip daddr " + Server() + " numgen random mod 100 < 20 counter drop"))
      << lab_->error();
  auto mtr = std::async(std::launch::async, [&] {
    return test::RunProgram(
        {"mtr", "-r", "-n", "-c", std::to_string(kRounds), "-i", "0.1", Server()}, InClient(120));
  });
  test::ProcessResult t = test::RunTarnd(
      {"trace", Server(), "--count", std::to_string(kRounds), "--interval", "100ms", "--json"},
      InClient(120));
  test::ProcessResult m = mtr.get();
  ASSERT_EQ(t.code, 0) << t.err;
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_GT(lab_->Packets(Node::kR3, "forward"), 0);

  nlohmann::json doc = nlohmann::json::parse(t.out);
  const nlohmann::json& route = doc["targets"][0]["trace"]["route"];
  ASSERT_TRUE(route.is_array());
  std::vector<std::string> tarnd_hops;
  double tarnd_loss = -1;
  int64_t tarnd_sent = 0;
  for (const auto& h : route) {
    if (h.value("dst", false)) {
      tarnd_loss = h.value("pl", 0.0);
      tarnd_sent = h.value("count", int64_t{0});
    } else {
      tarnd_hops.push_back(h.value("ip", ""));
    }
  }
  std::vector<std::pair<std::string, double>> mtr_rows = MtrHops(m.out);
  ASSERT_FALSE(mtr_rows.empty()) << m.out;
  std::vector<std::string> mtr_hops;
  for (const auto& [ip, loss] : mtr_rows) mtr_hops.push_back(ip);
  double mtr_loss = mtr_rows.back().second;

  // Both list r1, r2, r3, then the server (tarnd's destination entry aside).
  const std::vector<std::string> routers = {Router(Node::kR1), Router(Node::kR2),
                                            Router(Node::kR3)};
  ASSERT_GE(tarnd_hops.size(), 3u);
  ASSERT_GE(mtr_hops.size(), 4u) << m.out;
  EXPECT_EQ(std::vector<std::string>(tarnd_hops.begin(), tarnd_hops.begin() + 3), routers);
  EXPECT_EQ(std::vector<std::string>(mtr_hops.begin(), mtr_hops.begin() + 3), routers);
  for (size_t i = 3; i < tarnd_hops.size(); ++i) EXPECT_EQ(tarnd_hops[i], Server());
  EXPECT_EQ(mtr_hops.back(), Server());
  EXPECT_GE(tarnd_sent, kRounds);

  const double p = 0.20;
  const double tolerance = 4 * std::sqrt(p * (1 - p) / kRounds) * 100 + 2;
  std::printf("destination loss over %d rounds: tarnd %.1f%% (%lld probes), mtr %.1f%%, "
              "tolerance %.1f points\n",
              kRounds, tarnd_loss, static_cast<long long>(tarnd_sent), mtr_loss, tolerance);
  EXPECT_NEAR(tarnd_loss, mtr_loss, tolerance) << m.out;
  EXPECT_NEAR(tarnd_loss, 20, tolerance);
}

}  // namespace
}  // namespace tarnd
