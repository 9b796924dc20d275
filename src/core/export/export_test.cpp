/*
 * Checks the redactor alone, then the export formats through makeExport. The export tests work on
 * a Fixture of 40 rounds over two routes, with one final-hop-only round, one route change and one
 * comment. Expected rows, file names and line counts are worked out from those numbers, so a
 * change to the fixture must be carried into them. Output is mostly matched by fragments, which
 * leaves the rest of a file free to change.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/diagnosis/diag_testing.h"
#include "core/export/export_formats.h"
#include "core/export/redactor.h"

namespace tarnd::core {
namespace {

// Dereferences the parse result untested, so it may only be given valid addresses.
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

TEST(Redactor, AliasesByClassStableAndUnmapped) {
  redactor r(true, A("203.0.113.50"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.1", "lan-1"},
      {"100.64.3.4", "cgnat-1"},
      {"203.0.113.9", "203.0.x.1"},
      {"::ffff:192.168.1.1", "lan-1"},  // same host, same alias
      {"[192.168.1.1]", "lan-1"},
      {"10.0.0.1", "lan-2"},
      {"2001:4860::1", "2001:4860:\u2026:1"},
      {"203.0.113.50", "203.0.113.50"},  // the kept public destination
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r.ip(std::string_view(in)), want) << in;
  redactor off(false, IpAddr());
  EXPECT_EQ(off.ip(std::string_view("192.168.1.1")), "192.168.1.1");
}

TEST(Redactor, FreeText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"router 192.168.1.1: restarted", "router lan-1: restarted"},
      {"at 10:30 nothing", "at 10:30 nothing"},
      {"proxy 192.168.1.1:8080 down", "proxy lan-1:8080 down"},
      {"mapped ::ffff:192.168.1.1.", "mapped lan-1."},
      {"v6 [2001:4860::1]:443", "v6 [2001:4860:\u2026:1]:443"},
      {"cafe bad", "cafe bad"},
  };
  for (const auto& [in, want] : cases) {
    // A new redactor per case restarts the numbering at lan-1. "10:30" and "cafe bad" are made of
    // characters that IPv6 addresses also use and must pass unchanged.
    redactor r(true, IpAddr());
    EXPECT_EQ(r.text(in), want) << in;
  }
}

// The zone after the percent sign names an interface, so it survives while the address before it
// is replaced. A bare interface name is not an address and stays.
TEST(Redactor, ConfigurationSourceAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.23", "lan-1"}, {"fe80::1%en0", "lan-1%en0"}, {"en0", "en0"}, {"", ""}};
  for (const auto& [in, want] : cases) {
    redactor r(true, IpAddr());
    model::Config c = model::DefaultConfig();
    c.Interface = in;
    EXPECT_EQ(r.config(c).Interface, want) << in;
    EXPECT_EQ(redactor(false, IpAddr()).config(c).Interface, in);
  }
}

TEST(Redactor, TargetName) {
  model::Target host{.Address = "example.org", .Label = "Home"};
  model::Target ip{.Address = "192.168.1.9"};
  redactor on(true, IpAddr());
  // With no resolved address there is nothing to alias, and neither label nor host name may show,
  // so the name falls back to "target". Once an address is given, its alias is used.
  EXPECT_EQ(on.targetName(IpAddr(), host), "target");
  EXPECT_EQ(on.targetName(A("203.0.113.7"), host), "203.0.x.1");
  // A target that is itself an address is aliased even when no resolved address is passed.
  EXPECT_EQ(on.targetName(IpAddr(), ip), "lan-1");
  redactor off(false, IpAddr());
  EXPECT_EQ(off.targetName(IpAddr(), host), "Home");
}

// A window over a home router, a CGNAT hop, a public hop and a public
// destination, with a route change to a second route and a comment.
struct Fixture {
  std::shared_ptr<tsnap> snap = std::make_shared<tsnap>();
  std::vector<route> routes;
  exportData d;
  exportSource src;

  // src.data and the routes lambda point into this object, so a Fixture must be used where it was
  // built; a copy would still read the first one.
  Fixture() {
    route r1;
    r1.id = 1;
    r1.first = 1'700'000'000'000;
    r1.ips = {A("192.168.1.1"), A("100.64.3.4"), A("203.0.113.9"), A("198.51.100.20")};
    r1.dstTTL = 4;
    r1.dst = A("198.51.100.20");
    route r2 = r1;
    r2.id = 2;
    // Index 2 is TTL 3, the only hop where the routes differ and the one the route change below
    // lists.
    r2.ips[2] = A("203.0.113.77");
    routes = {r1, r2};
    snap->t = model::Target{.ID = "t000000000001", .Address = "example.org", .Label = "Home <b>",
                            .IntervalMs = 1000};
    snap->dst = r1.dst;
    snap->routes = [this](int32_t id) -> const route* {
      return id >= 1 && id <= 2 ? &routes[static_cast<size_t>(id - 1)] : nullptr;
    };
    snap->cfg = model::DefaultConfig();
    snap->cfg.Interface = "192.168.1.23";  // probes sent from this local address
    const int64_t t0 = 1'700'000'000'000;
    // One round per second. TTL 2 is lost whenever i is divisible by 5; other times are 1000 * ttl
    // + 345, so TTL 1 prints as 1.345 and the destination at TTL 4 as 4.345. Rounds 0 to 19 use
    // route 1 and the rest route 2, which matches the change at t0 + 20 s.
    for (int i = 0; i < 40; ++i) {
      csample cs = testing::PathRound(t0 + i * 1000, 4,
                                      [i](int ttl) { return ttl == 2 && i % 5 == 0 ? 0u : 1000u * ttl + 345; },
                                      i < 20 ? 1 : 2);
      d.rounds.push_back(cs);
    }
    // Round 7 keeps only its last entry, the destination, to act as a final-hop-only round.
    d.rounds[7].fl = kSampleFinalOnly;
    d.rounds[7].hops = {d.rounds[7].hops.back()};
    snap->changes.push_back(model::RouteChange{.T = FromUnixMillis(t0 + 20'000), .From = 1, .To = 2,
                                               .Changed = std::vector<int64_t>{3}});
    snap->comments.push_back(model::Comment{.ID = "m000000000001", .Target = snap->t.ID,
                                            .T = FromUnixMillis(t0 + 5000),
                                            .Text = "router 192.168.1.1:8080 restarted"});
    d.snap = snap;
    d.from = t0;
    // The end is exclusive and lies one second after the last round. t0 is 22:13:20 UTC, so the
    // end is 22:14:00, the time in the expected file names.
    d.to = t0 + 40'000;
    src.data = &d;
    src.version = "1.0.0";
    src.network = NetworkInfo{.Interface = "eth0", .Gateway = "192.168.1.1", .Kind = "ethernet"};
    src.info = [](const IpAddr& a) {
      diagHopInfo i{.ip = a.ToString()};
      // Only the third hop of route 1 has a name and AS data. The leading "=" makes the name one
      // that csvText must prefix.
      if (a == A("203.0.113.9")) i = {a.ToString(), "=evil.example", 64500, "Example AS"};
      return i;
    };
  }
};

// Nothing is redacted here, so the label names the file, and safeName turns "Home <b>" into
// "Home__b". The mixed-case "CSV-wide" checks that letter case does not matter.
TEST(Export, FormatsAndNames) {
  Fixture f;
  struct Case {
    std::string format, file, mime;
  } cases[] = {
      {"", "Home__b-20231114-221400.csv", "text/csv"},
      {"CSV-wide", "Home__b-20231114-221400-wide.csv", "text/csv"},
      {"json", "Home__b-20231114-221400.json", "application/json"},
      {"ndjson", "Home__b-20231114-221400.ndjson", "application/x-ndjson"},
  };
  for (const Case& c : cases) {
    Expected<exportFile> e = makeExport(f.src, c.format, false);
    ASSERT_TRUE(e) << c.format;
    EXPECT_EQ(e->filename, c.file);
    EXPECT_EQ(e->mime, c.mime);
  }
  Expected<exportFile> bad = makeExport(f.src, "xml", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown export format \"xml\" (csv-wide, csv-long, ndjson, json)");
}

TEST(Export, CsvLongCells) {
  Fixture f;
  f.src.lost = "9999";
  std::string csv = makeExport(f.src, "csv", false)->data;
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  // The newest full round is on route 2, whose third hop has no name or AS data, hence the empty
  // cells.
  EXPECT_NE(csv.find("3,203.0.113.77,,,\n"), std::string::npos) << csv.substr(0, 400);
  EXPECT_NE(csv.find("Time (UTC),Route,Hop 1,Hop 2,Hop 3,Destination\n"), std::string::npos);
  // In round 0 the hop at TTL 2 is lost (0 % 5 == 0) and shows the marker.
  EXPECT_NE(csv.find("2023-11-14 22:13:20.000,1,1.345,9999,3.345,4.345\n"), std::string::npos);
  // The final-hop-only round: empty hop cells, a destination cell.
  EXPECT_NE(csv.find("2023-11-14 22:13:27.000,1,,,,4.345\n"), std::string::npos);
}

TEST(Export, CsvWideLimitAndNeverAnswered) {
  Fixture f;
  for (csample& cs : f.d.rounds) {
    // hop() returns a pointer to const, so editing needs the cast; the test for null covers round
    // 7, which has no entry for TTL 1. With every answer at TTL 1 gone, its row must show N/A
    // instead of 9999.
    if (chop* h = const_cast<chop*>(cs.hop(1))) h->fl = kHopLost, h->rtt = 0;
  }
  f.src.lost = "9999";
  std::string wide = makeExport(f.src, "csv-wide", false)->data;
  EXPECT_NE(wide.find("\n1,192.168.1.1,,N/A,N/A"), std::string::npos) << wide.substr(0, 300);
  // One round above the limit must fail and exactly the limit must pass. Copies of the last round
  // are enough, since the check only counts rounds.
  f.d.rounds.resize(16'382, f.d.rounds.back());
  Expected<exportFile> e = makeExport(f.src, "csv-wide", false);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("this range has 16382 rounds (at most 16381)"), std::string::npos);
  f.d.rounds.resize(16'381);
  EXPECT_TRUE(makeExport(f.src, "csv-wide", false));
}

TEST(Export, NdjsonCarriesRoutesOfRoundsAndChanges) {
  Fixture f;
  std::string nd = makeExport(f.src, "ndjson", false)->data;
  // rfind from position 0 can match only at the very start, so this also pins the order of the
  // header's first keys.
  EXPECT_EQ(nd.rfind("{\"type\":\"header\",\"version\":1,\"engine\":\"tarnlight 1.0.0\"", 0), 0u);
  EXPECT_NE(nd.find("{\"type\":\"route\",\"id\":1,"), std::string::npos);
  EXPECT_NE(nd.find("{\"type\":\"route\",\"id\":2,"), std::string::npos);
  EXPECT_NE(nd.find("{\"type\":\"routeChange\","), std::string::npos);
  EXPECT_NE(nd.find("{\"type\":\"comment\","), std::string::npos);
  EXPECT_NE(nd.find("\"gateway\":\"192.168.1.1\""), std::string::npos);
  size_t lines = std::count(nd.begin(), nd.end(), '\n');
  // One header, two routes, one route change, one comment and 40 rounds make 45 lines.
  EXPECT_EQ(lines, 1u + 2 + 1 + 1 + 40);
}

// With redaction on no real address of the window may appear in any format,
// except the kept public destination.
TEST(Export, RedactionLeaksNothing) {
  const std::vector<std::string> secret = {"192.168.1.1",  "100.64.3.4",  "203.0.113.9",
                                           "203.0.113.77", "example.org", "evil.example",
                                           "192.168.1.23"};
  for (std::string format : {"csv", "csv-wide", "json", "ndjson"}) {
    Fixture f;
    if (format == "json" || format == "ndjson") {
      // The configuration's source address is there without redaction.
      EXPECT_NE(makeExport(f.src, format, false)->data.find("192.168.1.23"), std::string::npos);
    }
    Expected<exportFile> e = makeExport(f.src, format, true);
    ASSERT_TRUE(e) << format;
    for (const std::string& s : secret) {
      EXPECT_EQ(e->data.find(s), std::string::npos) << format << " leaks " << s;
    }
    // The file name must follow redaction too: the kept destination address stands where the label
    // was.
    EXPECT_EQ(e->filename.rfind("198.51.100.20-", 0), 0u) << e->filename;
    if (format != "csv-wide") {
      EXPECT_NE(e->data.find("lan-1"), std::string::npos) << format;
    }
  }
}

}  // namespace
}  // namespace tarnd::core
