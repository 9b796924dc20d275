// A filled report for tests: a window with a suspect at hop 3, one
// incident, hostile outside texts (a router name, an owner, evidence, the
// label, notes) and addresses of every kind (private, CGNAT, public,
// IPv4-mapped, with a port).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/report/report.h"
#include "model/config.h"

namespace tarnd::core::testing {

// Tries three ways out of plain text: a raw HTML tag, a "](" that could close a Markdown link, and
// a line break followed by "#" that could start a heading.
inline constexpr std::string_view kHostile = "<img src=x onerror=alert(1)>](http://evil)\n# x";
inline constexpr int64_t kFrom = 1'765'000'000'000;  // Unix ms
inline constexpr int64_t kTo = kFrom + 3'600'000;

// Count is fixed at 100, so `pl` is also the number of lost probes; pass whole numbers, or Lost
// and PL disagree. Latencies grow with `ttl`: hop 3 gets Avg 30 and P95 54.
inline model::Hop hop(int ttl, std::string ip, std::string name, double pl, bool dst = false) {
  model::Hop h;
  h.TTL = ttl;
  h.IP = std::move(ip);
  h.Name = std::move(name);
  h.Count = 100;
  h.Lost = static_cast<int64_t>(pl);
  h.PL = pl;
  h.Avg = 10.0 * ttl;
  h.Min = 5.0 * ttl;
  h.Max = 20.0 * ttl;
  h.P50 = 9.0 * ttl;
  h.P95 = 18.0 * ttl;
  h.Jitter = 1.5;
  h.Dst = dst;
  return h;
}

// `r` points at the `d` beside it, so a copied or moved Fixture would still refer to the source's
// data.
struct Fixture {
  std::shared_ptr<tsnap> snap = std::make_shared<tsnap>();
  exportData d;
  reportData r;

  explicit Fixture(bool redact, std::string_view dst = "203.0.113.9") {
    snap->t.Label = std::string(kHostile);
    snap->t.Address = "example.test";
    snap->t.IntervalMs = 2500;
    snap->cfg = model::DefaultConfig();
    // A `dst` that does not parse leaves the snapshot's destination unset, which is how a test
    // gets a report without one.
    if (auto a = IpAddr::Parse(dst)) snap->dst = *a;
    d.snap = snap;
    d.from = kFrom;
    d.to = kTo;
    r.d = &d;
    // Needs the destination set above, and must come before the name and the timeline titles,
    // which are made through it.
    r.red = redactor(redact, snap->dst);
    r.name = r.red.targetName(snap->dst, snap->t);
    r.tt = NewTimeText(FromUnixMillis(kFrom), FromUnixMillis(kTo));
    r.version = "1.2.3";
    r.mode = "cli";
    r.generated = FromUnixMillis(kTo);
    r.network = {.Interface = "eth0", .Gateway = "192.168.1.1", .Kind = "ethernet"};
    r.notes = "router 192.168.1.1:8080 rebooted\n<script>x</script>";
    model::Diagnosis& dg = r.dg;
    dg.Verdict = "isp";
    dg.Confidence = "high";
    dg.Headline = "Loss starts at hop 3 (100.64.0.1) " + std::string(kHostile);
    dg.Evidence = {{"Hop 3 (100.64.0.1) loses 12%; ::ffff:10.0.0.1 answers", std::string(kHostile)}};
    dg.Gaps = {"only one hour"};
    dg.NextSteps = {{"Call your ISP", "- not a list"}};
    dg.Suspect = model::Segment{.FromTTL = 2, .ToTTL = 3, .FromIP = "10.0.0.1",
                                .ToIP = "100.64.0.1", .Owner = std::string(kHostile)};
    // Minutes 10 to 15 of the hour; 12 % of 120 rounds is about 14 lost.
    model::Incident inc{.Start = FromUnixMillis(kFrom + 600'000), .End = FromUnixMillis(kFrom + 900'000),
                        .PL = 12, .P50 = 30, .P95 = 60, .Jitter = 4, .Count = 120, .Kind = "loss"};
    dg.Incidents = {{inc}};
    dg.Dest = hop(5, "203.0.113.9", "", 12, true);
    dg.Patterns = {"evening-congestion"};
    r.full = {hop(1, "192.168.1.1", std::string(kHostile), 0), hop(2, "10.0.0.1", "core.isp", 0),
              hop(3, "100.64.0.1", "edge", 12), hop(4, "198.51.100.7", "far.example", 12),
              hop(5, "203.0.113.9", "", 12, true)};
    r.full[0].ASName = std::string(kHostile);
    r.full[0].ASN = 64500;
    r.full[2].Tag = "suspect";
    r.full[1].Direct = hop(2, "10.0.0.1", "", 0);
    r.direct = {r.full[1]};
    // Copied only after the owner, tag and direct ping are filled in, so the worst and clean
    // traces carry them too.
    r.worst = r.full;
    r.worstInc = inc;
    r.base = r.full;
    r.baseFrom = kFrom + 1'200'000;
    r.baseTo = r.baseFrom + 300'000;
    r.step = 15'000;
    std::vector<model::Point> pts;
    // 240 points of 15 s fill the hour exactly; the fully lost point 50 lies at 750 s, inside the
    // incident.
    for (int i = 0; i < 240; ++i) {
      pts.push_back({.T = kFrom + i * 15'000, .Avg = 20, .Max = 40, .Min = 10,
                     .PL = i == 50 ? 100.0 : 0.0, .Count = 6});
    }
    r.timelines = {{.title = "Hop 1 (" + r.red.ip(std::string_view("192.168.1.1")) + ")", .ttl = 1, .points = pts},
                   {.title = "Destination (" + r.red.ip(snap->dst) + ")", .ttl = 0, .points = pts}};
  }
};

}  // namespace tarnd::core::testing
