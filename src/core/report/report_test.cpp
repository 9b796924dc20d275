#include "core/report/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/report/report_testing.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using testing::kHostile;

// Every real address of the fixture except the destination.
const std::vector<std::string> kPrivateAddresses = {"192.168.1.1", "10.0.0.1", "100.64.0.1",
                                                    "198.51.100.7"};

TEST(Report, BothDocumentsHaveEverySection) {
  Fixture f(false);
  const std::string h = html(f.r), md = markdown(f.r);
  for (std::string_view want :
       {"<!DOCTYPE html>", "<html lang=\"en\">", "<h1>Connection report: ", "class=\"meta\"",
        "class=\"verdict v-bad\"", "Problem inside your ISP&#39;s network", "<b>Where:</b>",
        "<h2>Evidence</h2>", "<h2>What limits this conclusion</h2>",
        "Patterns: congestion in the evenings", " over the whole window.</li>",
        "<h2>Next steps</h2>", "<h2>Incidents</h2>", "<h2>Timelines</h2>", "<svg",
        "<h2>Trace during the worst incident (", "<h2>Trace during a clean period (",
        "<h2>Trace over the whole window</h2>", "<h2>Test conditions</h2>", "<h2>Plain ping</h2>",
        "Direct pings to hop 2", "<h2>Why loss at intermediate hops is excluded</h2>",
        "tag tag-suspect", "Addresses and names are shown in full.", "wired (Ethernet)",
        "Interval</td><td>2.5 s", "Tarnlight 1.2.3 (cli)"}) {
    EXPECT_NE(h.find(want), std::string::npos) << want;
  }
  for (std::string_view want :
       {"# Connection report: ", "## Problem inside your ISP's network (confidence: high)",
        "**Where:** hop 2 → hop 3", "## Evidence", "## What limits this conclusion",
        "## Next steps", "## Incidents", "| Start | End |", "## Timelines (peak latency per slot",
        "×", "## Trace during the worst incident (", "## Trace during a clean period (",
        "## Trace over the whole window", "## Test conditions", "## Plain ping\n",
        "Direct pings to hop 2", "## Why loss at intermediate hops is excluded"}) {
    EXPECT_NE(md.find(want), std::string::npos) << want;
  }
  // Patterns are words, not keys.
  EXPECT_EQ(h.find("evening-congestion"), std::string::npos);
  // No external resource or script of any kind.
  for (std::string_view banned : {"<script", "src=\"http", "href=\"http", "url(", "@import"}) {
    EXPECT_EQ(h.find(banned), std::string::npos) << banned;
  }
}

TEST(Report, HostileOutsideTextStaysText) {
  // Redaction rewrites outside texts, so escaping has to hold with it and without it.
  for (bool redact : {false, true}) {
    Fixture f(redact);
    const std::string h = html(f.r), md = markdown(f.r);
    EXPECT_EQ(h.find("<img"), std::string::npos);
    EXPECT_EQ(h.find("<script>x"), std::string::npos);
    // The line break inside the hostile text has become a blank, which leaves "# x" in the middle
    // of a line.
    EXPECT_NE(h.find("&lt;img src=x onerror=alert(1)&gt;](http://evil) # x"), std::string::npos);
    // Every "<" and "[" in the Markdown is escaped: none comes from us.
    for (size_t i = 0; i < md.size(); ++i) {
      if (md[i] == '<' || md[i] == '[') {
        EXPECT_TRUE(i > 0 && md[i - 1] == '\\') << md.substr(i, 20);
      }
    }
    // These would be a heading and a nested list, made from the hostile text and from the next
    // step that begins with a dash.
    EXPECT_EQ(md.find("\n# x"), std::string::npos);
    EXPECT_EQ(md.find("\n- - not"), std::string::npos);
    EXPECT_NE(md.find("\\<img src=x onerror=alert(1)\\>\\](http://evil) # x"), std::string::npos);
  }
}

TEST(Report, RedactionKeepsOnlyTheDestination) {
  Fixture f(true);
  for (const std::string& doc : {html(f.r), markdown(f.r)}) {
    // A substring search also catches the forms with a port and the IPv4-mapped one that the
    // fixture puts into the notes and the evidence.
    for (const std::string& a : kPrivateAddresses) EXPECT_EQ(doc.find(a), std::string::npos) << a;
    // Router names can reveal as much as addresses, so the names of hops 2 and 4 must vanish too.
    EXPECT_EQ(doc.find("core.isp"), std::string::npos);
    EXPECT_EQ(doc.find("far.example"), std::string::npos);
    EXPECT_NE(doc.find("203.0.113.9"), std::string::npos);
    EXPECT_NE(doc.find("lan-1"), std::string::npos);
    EXPECT_NE(doc.find("cgnat-1"), std::string::npos);
  }
  EXPECT_NE(html(f.r).find("Privacy: local addresses are replaced"), std::string::npos);
}

// The text doesn't parse as an address, so the snapshot keeps its default destination. The name
// must then be neither the hostile label nor example.test.
TEST(Report, RedactedNameWithoutDestinationIsTheWordTarget) {
  Fixture f(true, "not an address");
  EXPECT_EQ(f.r.name, "target");
  EXPECT_NE(markdown(f.r).find("# Connection report: target\n"), std::string::npos);
}

// The Markdown as a CommonMark renderer reads it: outside texts must never
// become raw HTML, links or headings.
TEST(Report, MarkdownRendersWithoutOutsideMarkup) {
  if (::access("/usr/bin/cmark", X_OK) != 0) GTEST_SKIP() << "cmark is not installed";
  Fixture f(false);
  // The process id keeps test processes running at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("report-md-" + std::to_string(::getpid()) + ".md");
  { std::ofstream(path) << markdown(f.r); }
  std::string rendered;
  // --safe would hide raw HTML; without it any raw HTML would pass through.
  if (FILE* p = ::popen(("/usr/bin/cmark " + path.string()).c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) rendered.append(buf, n);
    // A non-zero status means that cmark failed, and its output would prove nothing.
    EXPECT_EQ(::pclose(p), 0);
  }
  std::filesystem::remove(path);
  // This has to be an ASSERT: with empty output the searches for absent markup below would pass
  // without testing anything.
  ASSERT_NE(rendered.find("<h1>Connection report: "), std::string::npos) << rendered;
  EXPECT_EQ(rendered.find("<img"), std::string::npos);
  EXPECT_EQ(rendered.find("<script"), std::string::npos);
  EXPECT_EQ(rendered.find("<a "), std::string::npos);
  EXPECT_EQ(rendered.find("<h1>x"), std::string::npos);
  EXPECT_NE(rendered.find("&lt;img src=x onerror=alert(1)&gt;](http://evil) # x"), std::string::npos);
  // Our own structure is intact: lists, the hop table text and the heading.
  EXPECT_NE(rendered.find("<h2>Plain ping</h2>"), std::string::npos);
  // Unescaped, the leading dash would open a list inside the item instead of showing as text.
  EXPECT_NE(rendered.find("<li>- not a list</li>"), std::string::npos);
}

TEST(ReportParts, Escapes) {
  struct Case {
    std::string_view in, html, md;
  } cases[] = {
      {"a|b\nc", "a|b c", "a\\|b c"},
      {"<b>&'\"", "&lt;b&gt;&amp;&#39;&quot;", "\\<b\\>\\&'\""},
      {"- item", "- item", "\\- item"},
      {"12. x", "12. x", "12\\. x"},
      {"127.0.0.1 and 2)", "127.0.0.1 and 2)", "127.0.0.1 and 2)"},
      {"#x *y* _z_ `c` [l](u)", "#x *y* _z_ `c` [l](u)", "\\#x \\*y\\* \\_z\\_ \\`c\\` \\[l\\](u)"},
      {"rate-limited 3.5 ms", "rate-limited 3.5 ms", "rate-limited 3.5 ms"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(htmlEsc(c.in), c.html) << c.in;
    EXPECT_EQ(mdEsc(c.in), c.md) << c.in;
  }
}

TEST(ReportParts, Numbers) {
  EXPECT_EQ(intervalText(2500), "2.5 s");
  EXPECT_EQ(intervalText(3000), "3 s");
  EXPECT_EQ(intervalText(1250), "1.25 s");
  EXPECT_EQ(intervalText(500), "500 ms");
  // The latency axis follows the data, with several lines below 1 ms on
  // a LAN path.
  for (auto [peak, step] : {std::pair{0.0, 0.01}, {0.12, 0.05}, {0.4, 0.1}, {0.9, 0.25},
                            {7.0, 2.0}, {12.0, 5.0}, {20.0, 5.0}, {21.0, 10.0}, {400.0, 100.0}}) {
    EXPECT_DOUBLE_EQ(latencyStep(peak), step) << peak;
  }
  EXPECT_EQ(tickText(0.15, 0.05), "0.15");
  EXPECT_EQ(tickText(0.1, 0.05), "0.1");
  EXPECT_EQ(tickText(0, 0.05), "0");
  EXPECT_EQ(tickText(12.5, 12.5), "12.5");
  EXPECT_EQ(tickText(20, 5), "20");
  model::Hop h;
  h.Count = 5;
  h.Lost = 5;
  EXPECT_EQ(numOrDash(3, h), "–");
  h.Lost = 0;
  EXPECT_EQ(numOrDash(3.25, h), "3.3");
  h.ASN = 64500;
  h.ASName = "Net";
  EXPECT_EQ(asText(h), "AS64500 Net");
  EXPECT_EQ(asText(model::Hop{}), "");
}

TEST(ReportParts, CleanWindowAndWorstIncident) {
  auto inc = [](int64_t s, int64_t e, double pl, double p95) {
    return model::Incident{.Start = FromUnixMillis(s), .End = FromUnixMillis(e), .PL = pl, .P95 = p95, .Kind = "loss"};
  };
  // Gaps: [0,100s) before, [200s,1000s) at the end: the end stretch wins;
  // its first 300 s right after the incident.
  auto w = cleanWindow({inc(100'000, 200'000, 5, 1)}, 0, 1'000'000, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::pair<int64_t, int64_t>{200'000, 500'000}));
  // The longest stretch between incidents: its last d before the next one.
  w = cleanWindow({inc(0, 100'000, 1, 1), inc(900'000, 1'000'000, 1, 1)}, 0, 1'000'000, 150'000);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::pair<int64_t, int64_t>{750'000, 900'000}));
  // Fully covered: none.
  EXPECT_FALSE(cleanWindow({inc(0, 1'000'000, 1, 1)}, 0, 1'000'000, 0));
  // The worst incident is the one that lost the most rounds, not the
  // highest percentage: a short outage of 2 rounds is not worse than 30 s
  // of 20 % loss over 120 rounds.
  auto counted = [&](int64_t s, int64_t e, double pl, double p95, int64_t n) {
    model::Incident i = inc(s, e, pl, p95);
    i.Count = n;
    return i;
  };
  struct Case {
    std::string name;
    std::vector<model::Incident> list;
    int64_t start;
  };
  for (const Case& c : std::vector<Case>{
           {"most lost rounds", {counted(0, 60, 20, 5, 120), counted(100, 105, 100, 0, 2)}, 0},
           {"ties: the longer", {counted(0, 10, 50, 5, 10), counted(20, 40, 25, 5, 20)}, 20},
           {"then the higher p95",
            {counted(0, 10, 50, 5, 10), counted(20, 30, 50, 9, 10), counted(40, 50, 50, 7, 10)},
            20},
           {"then the first", {counted(0, 10, 50, 5, 10), counted(20, 30, 50, 5, 10)}, 0},
       }) {
    auto worst = worstIncident(c.list);
    ASSERT_TRUE(worst) << c.name;
    EXPECT_EQ(UnixMillis(worst->Start), c.start) << c.name;
  }
  EXPECT_FALSE(worstIncident({}));
}

TEST(ReportSvg, LossBarsAndBrokenLine) {
  std::vector<model::Point> pts;
  for (int i = 0; i < 10; ++i) {
    // Point 4 is fully lost and point 7 has no probes: the first keeps its slot and breaks the
    // line, the second leaves a gap in time.
    pts.push_back({.T = i * 1000, .Avg = 20, .Max = 30, .Min = 10, .PL = i == 4 ? 100.0 : 0.0,
                   .Count = i == 7 ? 0 : 2});
  }
  std::vector<pointSlot> slots = pointSlots(pts, 10'000, 1000);
  ASSERT_EQ(slots.size(), 9u);  // the point without probes makes no slot
  EXPECT_TRUE(slots[0].joined);
  // Without the point at 7000, index 7 holds the one at 8000.
  EXPECT_EQ(slots[7].p->T, 8000);
  const std::string svg = svgTimeline(pts, 0, 10'000, 30, {}, 1000);
  // A fully lost point is a full-height bar (128 units).
  EXPECT_NE(svg.find("height=\"128.0\" fill=\"#dc2626\""), std::string::npos) << svg;
  // The line breaks at the lost point and at the gap: runs 0-3 and 5-6
  // are lines, 8-9 one more; none is a single dot.
  size_t lines = 0;
  for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u);
  // The maximum is 30 throughout, so every drawn block is full; the lost point shows as × and the
  // one without probes as a blank.
  EXPECT_EQ(sparkline(pts, 10'000, 1000), "████×██ ██");
}

// A LAN path of 0.1 ms gets its own scale with lines below 1 ms; the loss
// scale is labelled as a scale, in the axes' grey; the time axis ends where
// the data does.
TEST(ReportSvg, AxesFollowTheData) {
  std::vector<model::Point> pts;
  for (int i = 0; i < 12; ++i) {
    // The last two points have no data yet.
    pts.push_back({.T = i * 5000, .Avg = 0.1, .Max = 0.12, .Min = 0.08, .Count = i < 10 ? 5 : 0});
  }
  const std::string svg = svgTimeline(pts, 0, 60'000, 30, {}, 5000);
  for (std::string_view tick : {">0.05</text>", ">0.1</text>", ">0.15</text>", ">0.2</text>"}) {
    EXPECT_NE(svg.find(tick), std::string::npos) << tick << "\n" << svg;
  }
  EXPECT_EQ(svg.find(">10</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("fill=\"#777\">30%</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("fill=\"#777\">loss scale</text>"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("#dc2626\">"), std::string::npos) << svg;

  std::vector<reportTimeline> tls(2);
  tls[0].points = pts;
  tls[1].points = pts;
  tls[1].points[10].Count = 1;  // one more point of data in the second
  EXPECT_EQ(chartEnd(tls, 0, 60'000), 55'000);
  tls[1].points[11].Count = 1;
  EXPECT_EQ(chartEnd(tls, 0, 58'000), 58'000);  // never past the window
  for (reportTimeline& t : tls) {
    for (model::Point& p : t.points) p.Count = 0;
  }
  EXPECT_EQ(chartEnd(tls, 0, 60'000), 60'000);
}

}  // namespace
}  // namespace tarnd::core
