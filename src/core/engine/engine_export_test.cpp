// Exports through the engine: a recording written by Engine::Export and read
// back diagnoses as the live target does, because its route lines carry the
// names and AS data of the name cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/names/asn_text.h"
#include "core/recording/recording.h"
#include "core/testing/fake_prober.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

// 2026-01-10T12:00:00Z.
const WallTime kT0 = FromUnixMillis(1'768'046'400'000);

// Dereferences the parse result unchecked, so it is only for valid literal addresses.
IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// Reverse names and IP-to-AS answers for a fixed set of addresses.
class NamedResolver final : public Resolver {
 public:
  // Registers one IPv4 address with its reverse name and, unless asn is 0, the two TXT records an
  // AS lookup asks for: address to number and number to owner.
  void Host(const std::string& ip, const std::string& name, int64_t asn,
            const std::string& asName) {
    std::lock_guard lock(mu_);
    ptr_[ip] = name;
    if (asn == 0) return;
    std::string rev;
    for (std::string_view rest = ip; !rest.empty();) {
      size_t dot = rest.find('.');
      std::string octet(rest.substr(0, dot));
      rev = rev.empty() ? octet : octet + "." + rev;
      rest = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
    }
    const std::string zone(kDefaultASNZone);
    txt_[rev + ".origin." + zone] =
        fmt::format("{} | {}.0/24 | ZZ | test | 2020-01-01", asn, ip.substr(0, ip.rfind('.')));
    txt_[fmt::format("AS{}.{}", asn, zone)] =
        fmt::format("{} | ZZ | test | 2001-01-01 | {}", asn, asName);
  }
  Expected<std::vector<std::string>> LookupAddr(const Context&, const IpAddr& a,
                                                std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    auto it = ptr_.find(a.ToString());
    if (it == ptr_.end()) return Fail(Error("no such host", kErrNoSuchHost));
    // The trailing dot imitates a fully qualified DNS answer; the names expected in the exports
    // below have none.
    return std::vector<std::string>{it->second + "."};
  }
  Expected<std::vector<IpAddr>> LookupNetIP(const Context&, std::string_view, std::string_view,
                                            std::chrono::nanoseconds) override {
    return Fail(Error("no such host", kErrNoSuchHost));
  }
  Expected<std::vector<std::string>> LookupTXT(const Context&, std::string_view name,
                                               std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    auto it = txt_.find(std::string(name));
    if (it == txt_.end()) return Fail(Error("no such host", kErrNoSuchHost));
    return std::vector<std::string>{it->second};
  }

 private:
  // Guards both maps, in Host as well as in the lookups.
  std::mutex mu_;
  std::map<std::string, std::string> ptr_, txt_;
};

// A home router, two hops of the ISP (AS64500), two of the network it hands
// over to (AS64501) and the destination (AS64502). From the first hop of
// AS64501 on, every other round is lost for a stretch of the window.
TEST(EngineExport, RecordingDiagnosesAsTheLiveTarget) {
  const std::vector<const char*> path = {"192.168.1.1", "198.51.100.1", "198.51.100.2",
                                         "203.0.113.1", "203.0.113.2"};
  auto res = std::make_shared<NamedResolver>();
  res->Host("198.51.100.1", "core1.isp.example", 64500, "ISP-EXAMPLE Example ISP, ZZ");
  res->Host("198.51.100.2", "core2.isp.example", 64500, "ISP-EXAMPLE Example ISP, ZZ");
  res->Host("203.0.113.1", "edge1.peer.example", 64501, "PEER-EXAMPLE Example Peer, ZZ");
  res->Host("203.0.113.2", "edge2.peer.example", 64501, "PEER-EXAMPLE Example Peer, ZZ");
  res->Host("192.0.2.1", "www.dest.example", 64502, "DEST-EXAMPLE Example Dest, ZZ");

  auto clock = std::make_shared<FakeClock>(kT0);
  Options o;
  o.Clock = clock;
  o.Resolver = res;
  // Work handed to Async is dropped, so the test resolves the hops itself with ResolveHop before
  // any probing starts.
  o.Async = [](std::function<void()>) {};
  auto made = Engine::New(o);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<Engine> e = std::move(*made);
  std::vector<probe::Request> sent;
  EngineTestPeer::SetProber(*e, std::make_unique<testing::RecordingProber>(&sent));
  // Both lookup switches are set before the ResolveHop calls, since SetSettings passes them on to
  // the name cache.
  ASSERT_TRUE(e->SetSettings(R"({"asnLookup":true,"reverseDns":true})"));
  auto t = e->AddTarget(AddParams{.Address = "192.0.2.1", .IntervalMs = 1000});
  ASSERT_TRUE(t) << t.error().message();
  Context ctx = Context::Background();
  for (const char* ip : path) ASSERT_TRUE(e->ResolveHop(ctx, ip));
  ASSERT_TRUE(e->ResolveHop(ctx, "192.0.2.1"));

  const auto lossFrom = kT0 + 5min, lossTo = kT0 + 10min;
  int64_t round = 0;
  // Simulated time moves in steps of 100 ms. Each step lets the engine send, then answers every
  // recorded request at the same instant.
  for (auto end = kT0 + 15min; clock->Now() < end; clock->Advance(100ms)) {
    WallTime now = clock->Now();
    e->Step(now);
    for (const probe::Request& q : sent) {
      probe::Result r;
      r.Tag = q.Tag;
      r.TTL = q.TTL;
      r.Sent = now;
      const bool lost =
          now >= lossFrom && now < lossTo && q.TTL >= 4 && (UnixMillis(now) / 1000) % 2 == 0;
      if (lost) {
        r.Kind = std::string(probe::kKindTimeout);
      } else if (q.TTL <= static_cast<int>(path.size())) {
        r.Kind = std::string(probe::kKindTTL);
        r.From = A(path[static_cast<size_t>(q.TTL - 1)]);
        // The delay grows by 2 ms a hop, from 3 ms at TTL 1 to 11 ms at TTL 5, so without loss the
        // path looks healthy.
        r.RTT = std::chrono::microseconds(1000 + 2000 * q.TTL);
      } else {
        r.Kind = std::string(probe::kKindReply);
        r.From = q.Dst;
        r.RTT = std::chrono::microseconds(1000 + 2000 * q.TTL);
      }
      e->HandleResult(r);
    }
    // Counts steps in which something was sent, not single probes.
    round += !sent.empty();
    // Must be emptied before the next step, or the same requests would be answered again.
    sent.clear();
    // The start is a whole second and 100 ms divides it evenly, so this is true on every tenth
    // step, once a simulated second.
    if (UnixMillis(now) % 1000 == 0) e->Tick(now);
  }
  // Fifteen minutes at one round a second is about 900, so this catches a loop that hardly probed
  // before the verdicts are compared.
  ASSERT_GT(round, 800);

  const int64_t from = UnixMillis(kT0), to = UnixMillis(clock->Now());
  Expected<model::Diagnosis> live =
      e->Diagnose(DiagnoseParams{.Target = t->ID, .From = kT0, .To = clock->Now(), .Profile = ""});
  ASSERT_TRUE(live) << live.error().message();
  // The live verdict is pinned first; otherwise two equally wrong diagnoses could agree further
  // down.
  ASSERT_EQ(live->Verdict, model::kVerdictPeering) << live->Headline;
  ASSERT_TRUE(live->Suspect);
  EXPECT_NE(live->Suspect->Owner.find("AS64501"), std::string::npos) << live->Suspect->Owner;

  Expected<exportFile> nd = e->Export(t->ID, from, to, "ndjson", "", false);
  ASSERT_TRUE(nd) << nd.error().message();
  EXPECT_NE(nd->data.find(R"("name":"edge1.peer.example","asn":64501)"), std::string::npos);
  Expected<Recording> rec = ReadRecording(nd->data);
  ASSERT_TRUE(rec) << rec.error().message();
  // The recording is diagnosed from the exported text alone, over the same window and with the
  // same empty profile, so a difference from the live result points to something the export did
  // not carry.
  Expected<model::Diagnosis> back = rec->Diagnose(from, to, "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Verdict, live->Verdict);
  EXPECT_EQ(back->Confidence, live->Confidence);
  EXPECT_EQ(back->Suspect, live->Suspect);
  EXPECT_EQ(back->Headline, live->Headline);
  // A recording without AS data on its route lines could still match by luck; this makes sure the
  // diagnosis does not report the lookup as off.
  for (const std::string& gap : back->Gaps) {
    EXPECT_EQ(gap.find("ASN lookup is off"), std::string::npos) << gap;
  }

  // The CSV host table and the JSON trace carry the same names.
  Expected<exportFile> csv = e->Export(t->ID, from, to, "csv", "", false);
  ASSERT_TRUE(csv);
  // The owner contains a comma, so the CSV field has to be quoted to stay one column. The leading
  // 4 is the hop's TTL.
  EXPECT_NE(csv->data.find("4,203.0.113.1,edge1.peer.example,64501,\"PEER-"
                           "EXAMPLE Example Peer, ZZ\"\n"),
            std::string::npos)
      << csv->data.substr(0, 600);
  Expected<exportFile> json = e->Export(t->ID, from, to, "json", "", false);
  ASSERT_TRUE(json);
  EXPECT_NE(json->data.find(R"("asName": "PEER-EXAMPLE Example Peer, ZZ")"), std::string::npos);
}

}  // namespace
}  // namespace tarnd::core
