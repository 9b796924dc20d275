/*
 * Checks that a diagnosis survives the trip through an export and that faulty input is reported
 * usefully. Window builds ten minutes of rounds in memory, diagnoses them directly with Live and
 * writes them out with Ndjson; the first test reads that text back, plain and gzipped, and expects
 * equal rounds, route changes and diagnosis. The second test feeds handwritten lines and compares
 * the start of each error message, then covers input that is corrected or dropped instead of
 * refused.
 */
#include "core/recording/recording.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/diagnosis/diag_testing.h"
#include "core/export/export_formats.h"
#include "core/testing/gzip.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

using testing::Gzip;

// A window with a route change and a congested third hop whose loss carries
// on to the destination, exported as NDJSON.
struct Window {
  std::shared_ptr<tsnap> snap = std::make_shared<tsnap>();
  std::vector<route> routes;
  exportData d;

  Window() {
    route r1 = testing::PathRoute(5, 1);
    r1.first = 1'700'000'000'000;
    route r2 = r1;
    r2.id = 2;
    r2.ips[1] = A("10.66.9.9");
    routes = {r1, r2};
    snap->t = model::Target{.ID = "t000000000001", .Address = "10.66.0.5", .IntervalMs = 1000};
    snap->dst = r1.dst;
    // The lambda keeps this Window's address: a copied Window would share a snap that still looks
    // into the first one's routes, so leave the object in place. Ids start at 1, hence id - 1.
    snap->routes = [this](int32_t id) -> const route* {
      return id >= 1 && id <= 2 ? &routes[static_cast<size_t>(id - 1)] : nullptr;
    };
    const int64_t t0 = r1.first;
    // One round per second: 0 to 199 on route 1, the rest on route 2. From round 303 to 597 every
    // third round has 0 at ttl 3 and beyond, 99 rounds in all.
    for (int i = 0; i < 600; ++i) {
      d.rounds.push_back(testing::PathRound(
          t0 + i * 1000, 5,
          [i](int ttl) -> uint32_t { return ttl >= 3 && i > 300 && i % 3 == 0 ? 0u : 1000u * ttl + 17; },
          i < 200 ? 1 : 2));
    }
    // Stamped with the time of round 200, the first on route 2; ttl 2 is listed because the two
    // paths differ only at ips[1].
    snap->changes.push_back(model::RouteChange{.T = FromUnixMillis(t0 + 200'000), .From = 1, .To = 2,
                                               .Changed = std::vector<int64_t>{2}});
    d.snap = snap;
    d.from = t0;
    d.to = t0 + 600'000;
  }

  std::string Ndjson(bool redact) const {
    exportSource src;
    src.data = &d;
    src.version = "1.0.0";
    return makeExport(src, "ndjson", redact)->data;
  }

  model::Diagnosis Live() const {
    diagInput in;
    in.target = snap->t;
    in.cfg = snap->cfg;
    in.dst = snap->dst;
    in.rounds = d.rounds;
    in.routes = snap->routes;
    in.changes = snap->changes;
    in.from = d.from;
    in.to = d.to;
    return *diagnose(in);
  }
};

TEST(Recording, ExportThenImportGivesTheSameDiagnosis) {
  Window w;
  const model::Diagnosis live = w.Live();
  const std::string nd = w.Ndjson(false);
  // The third form cuts the text at byte 2000 without regard to line ends, so a line may run
  // across two gzip members.
  for (const std::string& bytes : {nd, Gzip(nd), Gzip(nd.substr(0, 2000)) + Gzip(nd.substr(2000))}) {
    Expected<Recording> rec = ReadRecording(bytes);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->Rounds(), 600u);
    EXPECT_EQ(rec->rounds, w.d.rounds);
    EXPECT_EQ(rec->Changes, w.snap->changes);
    Expected<model::Diagnosis> got = rec->Diagnose(0, 0, "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Verdict, live.Verdict);
    // Without an incident, the JSON comparison below could pass on two diagnoses that found
    // nothing.
    EXPECT_TRUE(live.Incidents && !live.Incidents->empty());
    // Verdict, suspect, incidents and every other figure.
    EXPECT_EQ(model::ToJson(*got), model::ToJson(live));
  }
}

TEST(Recording, BadRecordingsNameTheLine) {
  const std::string h = R"({"type":"header","version":1,"target":{"id":"t1","address":"10.0.0.1","ip":"10.0.0.1","intervalMs":1000},"from":"2025-01-01T00:00:00Z","to":"2025-01-01T01:00:00Z"})";
  // Left open inside the hops array; each case adds its hop and the closing brackets.
  const std::string s = R"({"type":"sample","t":"2025-01-01T00:00:01Z","route":1,"hops":[)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"sample","t":"2025-01-01T00:00:01Z","hops":[]})", "not a Tarnlight NDJSON export (no header line)"},
      {h + "\n{not json", "line 2: invalid JSON"},
      {h + "\n\n" + R"({"type":"route","id":1,"dstTtl":256,"hops":[]})", "line 3: destination ttl 256 out of range"},
      {h + "\n" + R"({"type":"route","id":1,"hops":[{"ttl":0,"ip":"10.0.0.1"}]})", "line 2: hop ttl 0 out of range"},
      {h + "\n" + R"({"type":"route","id":1,"hops":[{"ttl":256}]})", "line 2: hop ttl 256 out of range"},
      {h + "\n" + R"({"type":"route","id":-4,"hops":[]})", "line 2: route id -4 out of range"},
      {h + "\n" + s + R"({"ttl":0,"rtt":1}]})", "line 2: sample ttl 0 out of range"},
      {h + "\n" + s + R"({"ttl":300,"rtt":1}]})", "line 2: sample ttl 300 out of range"},
      {h + "\n" + s + R"({"ttl":1,"rtt":-2}]})", "line 2: sample rtt -2 out of range"},
      {h + "\n" + R"({"type":"sample","t":"2025-01-01T00:00:01Z","route":99999999999,"hops":[]})",
       "line 2: route id 99999999999 out of range"},
      {"\x1f\x8b\x08garbage", "gzip: "},
  };
  for (const auto& [text, want] : cases) {
    Expected<Recording> r = ReadRecording(text);
    ASSERT_FALSE(r) << want;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
  // An interval beyond any integer is clamped, not converted.
  const std::pair<std::string, int64_t> intervals[] = {
      {"1e300", 86'400'000}, {"99999999999999999999", 86'400'000}, {"-1e300", 2500}, {"0.5", 2500}};
  for (const auto& [iv, want] : intervals) {
    std::string text = h;
    // The first "1000" in h is the intervalMs value, so nothing else in the header changes.
    text.replace(text.find("1000"), 4, iv);
    Expected<Recording> r = ReadRecording(text);
    ASSERT_TRUE(r) << iv << ": " << r.error().message();
    EXPECT_EQ(r->Target.IntervalMs, want) << iv;
  }
  // A damaged comment is dropped; samples out of order come out sorted.
  Expected<Recording> ok = ReadRecording(
      h + "\n" + R"({"type":"comment","t":5})" + "\n" + s + R"({"ttl":1,"rtt":2}]})" + "\n" +
      R"({"type":"sample","t":"2025-01-01T00:00:00Z","route":1,"hops":[{"ttl":1,"rtt":1.5}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Rounds(), 2u);
  // The later line in the text has the earlier time, so its 1.5 ms comes first, as 1500 µs.
  EXPECT_EQ(ok->rounds[0].hops[0].rtt, 1500u);
  EXPECT_TRUE(ok->Comments.empty());
}

}  // namespace
}  // namespace tarnd::core
