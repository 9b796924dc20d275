/*
 * Checks the metrics text from the bottom up: number and label formatting, the access rules, then
 * whole rendered snapshots. The helpers build rounds from hop entries, pack them into a ring
 * window as the renderer expects, and resolve route ids through a small map. Lab and LabRoutes
 * together give the reference snapshot, which is compared with a full expected text and also
 * handed to promtool when that is installed. A Routes object must outlive the snapshots made from
 * it, since their lookups point back into it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/metrics/access.h"
#include "core/metrics/metrics_render.h"
#include "core/metrics/prom_text.h"

namespace tarnd::core {
namespace {

// The table pins the points where the notation switches: 999999 stays plain and 1e6 becomes
// "1e+06", while 0.0001 stays plain and 0.00001 becomes "1e-05". 0.1 + 0.2 needs all 17 digits to
// be told from 0.3.
TEST(PromText, FloatsInTheGeneralStyle) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.5e6, "1.5e+06"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promFloat(c.x), c.want) << c.want;
    // Finite values must read back as exactly the same double. NaN has to be left out because it
    // does not compare equal even to itself.
    if (std::isfinite(c.x)) {
      EXPECT_EQ(std::strtod(promFloat(c.x).c_str(), nullptr), c.x);
    }
  }
}

TEST(PromText, LabelEscapes) {
  EXPECT_EQ(promLabel("plain text"), "plain text");
  // The input is a quote, a backslash and a real newline, joined from three literals. In the raw
  // literal on the right each has become two characters, the newline a backslash and "n".
  EXPECT_EQ(promLabel(R"(a"b\c)" "\n" "d"), R"(a\"b\\c\nd)");
  EXPECT_EQ(promLabel("tab\there"), "tab\there");  // only the three are escaped
}

// Runs the same inputs through both parsers. They must agree on these common forms, although
// hostOnly looks at the first ":" and remoteHost at the last.
TEST(MetricsAccess, HostParsing) {
  struct Case {
    const char* in;
    const char* host;    // hostOnly
    const char* remote;  // remoteHost
  } cases[] = {
      {"localhost:9649", "localhost", "localhost"},
      {"[::1]:9649", "::1", "::1"},
      {"[::1]", "::1", "::1"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3:80", "10.1.2.3", "10.1.2.3"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostOnly(c.in), c.host) << c.in;
    EXPECT_EQ(remoteHost(c.in), c.remote) << c.in;
  }
  // Covers letter case and a single trailing dot, which is also dropped after an address.
  for (const char* yes : {"localhost", "LocalHost.", "127.0.0.1", "::1", "::1."}) {
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"", "localhost..", "127.0.0.2", "example.test", "0:0:0:0:0:0:0:1",
                         "localhost.localdomain"}) {
    EXPECT_FALSE(isLoopbackHost(no)) << no;
  }
}

// Several rows break more than one rule to fix the order of the checks. A remote POST with a
// foreign host and an Origin gets 403, a local POST with an Origin gets 421, and 405 appears only
// when both earlier checks pass.
TEST(MetricsAccess, Checks) {
  struct Case {
    MetricsRequest req;
    int status;
    const char* body;
  } cases[] = {
      {{"GET", "127.0.0.1:40000", "127.0.0.1:9649", false}, 200, "text"},
      {{"HEAD", "[::1]:40000", "localhost:9649", false}, 200, "text"},
      {{"GET", "", "[::1]:9649", false}, 200, "text"},  // remote unknown
      {{"GET", "10.66.0.7:40000", "127.0.0.1:9649", false}, 403, "forbidden"},
      {{"GET", "[fd66::7]:40000", "localhost", false}, 403, "forbidden"},
      {{"POST", "10.66.0.7:40000", "evil.test", true}, 403, "forbidden"},
      {{"GET", "127.0.0.1:40000", "evil.test:9649", false}, 421, "misdirected request"},
      {{"GET", "127.0.0.1:40000", "", false}, 421, "misdirected request"},
      {{"GET", "127.0.0.1:40000", "localhost:9649", true}, 421, "misdirected request"},
      {{"POST", "127.0.0.1:40000", "localhost:9649", true}, 421, "misdirected request"},
      {{"POST", "127.0.0.1:40000", "localhost:9649", false}, 405, "method not allowed"},
      {{"DELETE", "127.0.0.1:40000", "localhost:9649", false}, 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    // Counts calls of the callback, so a refused request is shown to cost no rendering.
    int renders = 0;
    MetricsReply r = ServeMetrics(c.req, [&] {
      ++renders;
      return std::string("text");
    });
    EXPECT_EQ(r.status, c.status) << c.req.method << " " << c.req.remoteAddr << " " << c.req.host;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(renders, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, kMetricsContentType);
    }
  }
}

// Dereferences the parse result without a check, so it is meant for valid literals only.
IpAddr Ip(const std::string& s) { return *IpAddr::Parse(s); }

// A route table of fixed routes, standing in for the target's.
struct Routes {
  std::map<int32_t, route> byId;
  // The returned function holds a pointer to this object and hands out pointers into byId. The
  // object must not be moved or destroyed while a snapshot still uses it.
  RouteLookup Lookup() const {
    return [this](int32_t id) -> const route* {
      auto it = byId.find(id);
      // A null pointer stands for an unknown route id.
      return it == byId.end() ? nullptr : &it->second;
    };
  }
};

// An answered entry. The time is given in milliseconds and stored in thousandths: 10 becomes
// 10000. The flags can mark it as the destination.
chop Hop(int ttl, double ms, uint8_t fl = 0) {
  return chop{static_cast<uint8_t>(ttl), fl, 1, 0, static_cast<uint32_t>(ms * 1000)};
}
// A lost entry: the lost flag is added to any given flags, so a lost destination is still
// recognised as the destination.
chop Lost(int ttl, uint8_t fl = 0) {
  return chop{static_cast<uint8_t>(ttl), static_cast<uint8_t>(kHopLost | fl), 0, 0, 0};
}
// Every round refers to route 1, the id that LabRoutes fills in.
csample Round(int64_t t, std::vector<chop> hops) {
  csample s;
  s.t = t;
  s.route = 1;
  s.hops = std::move(hops);
  return s;
}

// The rounds as the engine hands them over: packed in a ring's window.
ringWindow Recent(std::initializer_list<csample> rounds) {
  ring r(100, 0);
  for (const csample& cs : rounds) r.push(cs);
  // The widest possible bounds, so the window holds all the rounds pushed.
  return r.window(INT64_MIN, INT64_MAX);
}

// Two targets of the same label and address, one with a minute of rounds
// through a router, one without rounds; two alerts of the same name.
metricsSnap Lab(const Routes& routes) {
  metricsSnap snap;
  snap.sent = 1234567;
  snap.coalesced = 3;
  snap.pps = 2.5;
  snap.overscheduled = 0;
  snap.pending = 1;
  metricsTarget a;
  a.id = "t1";
  // The quote and the backslash make the label pass through the escaping in every series of the
  // target.
  a.label = "home \"router\"\\x";
  a.address = "10.66.1.2";
  a.rounds = 4;
  a.routeChanges = 1;
  a.routes = routes.Lookup();
  // Hop 1 answers in 1, lost, 3, 2 ms: loss 1/4, average 2, jitter 1. The loss breaks the chain,
  // so only the step from 3 to 2 counts; pairing 1 with 3 as well would give 1.5. The destination
  // answers in 10, 20, lost, 30 ms: loss 1/4, average 20, jitter 10.
  a.recent = Recent({Round(1000, {Hop(1, 1), Hop(2, 10, kHopDst)}),
              Round(2000, {Lost(1), Hop(2, 20, kHopDst)}),
              Round(3000, {Hop(1, 3), Lost(2, kHopDst)}),
              Round(4000, {Hop(1, 2), Hop(2, 30, kHopDst)})});
  // Copied so that label and address are identical; only the id then separates the two targets'
  // series.
  metricsTarget b = a;
  b.id = "t2";
  // An empty window leaves this target with its round and route change counters only.
  b.recent = {};
  b.rounds = 0;
  b.routeChanges = 0;
  snap.targets = {a, b};
  // Given in reverse id order on purpose for the sort: a1 must come out before a2 although both
  // have the same name.
  snap.alerts = {{"a2", "loss", "t1", "", true}, {"a1", "loss", "t1", "2", false}};
  return snap;
}

Routes LabRoutes() {
  Routes r;
  route& rt = r.byId[1];
  rt.id = 1;
  rt.dst = Ip("10.66.1.2");
  rt.dstTTL = 2;
  // In hop order: the first address is expected in the series of hop 1, the second, at dstTTL 2,
  // in those of the destination.
  rt.ips = {Ip("10.66.0.1"), Ip("10.66.1.2")};
  return r;
}

// Compares the complete text, so a change in the order of families, label order, help wording or
// number format shows up here.
TEST(MetricsRender, FamiliesSeriesAndValues) {
  Routes routes = LabRoutes();
  // Shared by both targets' series, with the label already in its escaped form; the target_id is
  // added in each expected line.
  const std::string l = R"(target="home \"router\"\\x",address="10.66.1.2")";
  const std::string want =
      "# HELP tarnlight_probes_sent_total Probes sent since the engine started.\n"
      "# TYPE tarnlight_probes_sent_total counter\n"
      "tarnlight_probes_sent_total 1.234567e+06\n"
      "# HELP tarnlight_probes_coalesced_total Probes saved by shared-hop coalescing.\n"
      "# TYPE tarnlight_probes_coalesced_total counter\n"
      "tarnlight_probes_coalesced_total 3\n"
      "# HELP tarnlight_pps Probes per second over the last seconds.\n"
      "# TYPE tarnlight_pps gauge\n"
      "tarnlight_pps 2.5\n"
      "# HELP tarnlight_overscheduled_total Rounds skipped or delayed because the probe rate "
      "limit was reached.\n"
      "# TYPE tarnlight_overscheduled_total counter\n"
      "tarnlight_overscheduled_total 0\n"
      "# HELP tarnlight_pending Probes waiting for a send slot.\n"
      "# TYPE tarnlight_pending gauge\n"
      "tarnlight_pending 1\n"
      "# HELP tarnlight_rounds_total Rounds recorded since the engine started.\n"
      "# TYPE tarnlight_rounds_total counter\n"
      "tarnlight_rounds_total{" + l + ",target_id=\"t1\"} 4\n"
      "tarnlight_rounds_total{" + l + ",target_id=\"t2\"} 0\n"
      "# HELP tarnlight_route_changes_total Route changes recorded for the target.\n"
      "# TYPE tarnlight_route_changes_total counter\n"
      "tarnlight_route_changes_total{" + l + ",target_id=\"t1\"} 1\n"
      "tarnlight_route_changes_total{" + l + ",target_id=\"t2\"} 0\n"
      "# HELP tarnlight_up 1 when the destination answered the newest round.\n"
      "# TYPE tarnlight_up gauge\n"
      "tarnlight_up{" + l + ",target_id=\"t1\"} 1\n"
      "# HELP tarnlight_loss_ratio Share of probes lost over the last minute.\n"
      "# TYPE tarnlight_loss_ratio gauge\n"
      "tarnlight_loss_ratio{" + l + ",target_id=\"t1\",hop=\"1\",ip=\"10.66.0.1\"} 0.25\n"
      "tarnlight_loss_ratio{" + l + ",target_id=\"t1\",hop=\"dst\",ip=\"10.66.1.2\"} 0.25\n"
      "# HELP tarnlight_rtt_ms Average round-trip time over the last minute.\n"
      "# TYPE tarnlight_rtt_ms gauge\n"
      "tarnlight_rtt_ms{" + l + ",target_id=\"t1\",hop=\"1\",ip=\"10.66.0.1\"} 2\n"
      "tarnlight_rtt_ms{" + l + ",target_id=\"t1\",hop=\"dst\",ip=\"10.66.1.2\"} 20\n"
      "# HELP tarnlight_rtt_p95_ms 95th percentile round-trip time over the last minute.\n"
      "# TYPE tarnlight_rtt_p95_ms gauge\n"
      "tarnlight_rtt_p95_ms{" + l + ",target_id=\"t1\",hop=\"1\",ip=\"10.66.0.1\"} 3\n"
      "tarnlight_rtt_p95_ms{" + l + ",target_id=\"t1\",hop=\"dst\",ip=\"10.66.1.2\"} 30\n"
      "# HELP tarnlight_jitter_ms Mean absolute difference of consecutive round trips over the "
      "last minute.\n"
      "# TYPE tarnlight_jitter_ms gauge\n"
      "tarnlight_jitter_ms{" + l + ",target_id=\"t1\",hop=\"1\",ip=\"10.66.0.1\"} 1\n"
      "tarnlight_jitter_ms{" + l + ",target_id=\"t1\",hop=\"dst\",ip=\"10.66.1.2\"} 10\n"
      "# HELP tarnlight_mos Estimated MOS (ICMP) of the destination over the last minute.\n"
      "# TYPE tarnlight_mos gauge\n"
      "tarnlight_mos{" + l + ",target_id=\"t1\"} MOS\n"
      "# HELP tarnlight_alert_firing 1 while the alert is firing.\n"
      "# TYPE tarnlight_alert_firing gauge\n"
      "tarnlight_alert_firing{alert=\"loss\",target=\"t1\",hop=\"2\",alert_id=\"a1\"} 0\n"
      "tarnlight_alert_firing{alert=\"loss\",target=\"t1\",hop=\"\",alert_id=\"a2\"} 1\n";
  std::string got = RenderMetrics(Lab(routes));
  // The MOS figure comes from the quality formula, tested with it.
  size_t mos = got.find("tarnlight_mos{");
  // The position is used as an offset below, so the test has to stop here if the series is
  // missing.
  ASSERT_NE(mos, std::string::npos);
  // Skips the "} " that closes the labels and lands on the first character of the value, which is
  // then replaced up to the end of the line.
  size_t value = got.find("} ", mos) + 2;
  got.replace(value, got.find('\n', value) - value, "MOS");
  EXPECT_EQ(got, want);
}

// Changes one snapshot step by step and renders it after each change.
TEST(MetricsRender, UpFollowsTheNewestRoundAndEmptyAddressStandsIn) {
  Routes routes = LabRoutes();
  metricsSnap snap;
  metricsTarget t;
  t.id = "x";
  t.routes = routes.Lookup();
  // The destination answered the first round and missed the second. The expected 0 shows that
  // older answers do not count.
  t.recent = Recent({Round(1000, {Hop(1, 1), Hop(2, 10, kHopDst)}), Round(2000, {Hop(1, 1), Lost(2, kHopDst)})});
  snap.targets = {t};
  std::string got = RenderMetrics(snap);
  // With neither label nor address, both labels are present but empty, and the id still names the
  // target.
  EXPECT_NE(got.find("tarnlight_up{target=\"\",address=\"\",target_id=\"x\"} 0\n"),
            std::string::npos)
      << got;
  // Now the address fills the "target" label as well, because no label was set.
  snap.targets[0].address = "10.66.1.2";
  snap.targets[0].recent = Recent({Round(1000, {Hop(1, 1)})});  // no destination entry
  got = RenderMetrics(snap);
  EXPECT_NE(got.find("tarnlight_up{target=\"10.66.1.2\",address=\"10.66.1.2\",target_id=\"x\"} 0\n"),
            std::string::npos)
      << got;
  // A hop that never answered has a loss ratio but no round-trip figures.
  EXPECT_NE(got.find("tarnlight_loss_ratio{"), std::string::npos);
  // One round, one loss: the count is 1 and the answers are 0, so the hop passes the first check
  // in addTarget and stops at the second.
  snap.targets[0].recent = Recent({Round(1000, {Lost(1)})});
  got = RenderMetrics(snap);
  EXPECT_NE(got.find("tarnlight_loss_ratio{"), std::string::npos) << got;
  EXPECT_EQ(got.find("tarnlight_rtt_ms"), std::string::npos) << got;
}

// promtool, from the Debian package "prometheus", judges the text as a
// scraper would.
TEST(MetricsRender, PromtoolAcceptsTheText) {
  // The shell's lookup fails when the tool is absent, and the test is then skipped, not failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  Routes routes = LabRoutes();
  // The process id keeps test runs going on at the same time from writing to one file.
  auto path = std::filesystem::temp_directory_path() /
              ("tarnd_metrics_" + std::to_string(::getpid()) + ".txt");
  {
    // The inner block closes the stream, which flushes the text to disk before promtool reads it.
    std::ofstream f(path);
    f << RenderMetrics(Lab(routes));
  }
  // popen reads standard output only, so the error stream is merged into it; the remarks then
  // appear in failure messages.
  std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Returns a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS macros below.
  int rc = ::pclose(p);
  // Done before the checks, so that a failing assertion does not leave the file behind.
  std::filesystem::remove(path);
  // Exit status 3 means lint remarks only (it objects to the "_ms" unit
  // suffix of the round-trip families); anything else is a parse failure.
  ASSERT_TRUE(WIFEXITED(rc)) << out;
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  if (!out.empty()) std::printf("promtool says:\n%s", out.c_str());
}

}  // namespace
}  // namespace tarnd::core
