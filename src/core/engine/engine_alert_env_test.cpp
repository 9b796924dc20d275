// Alerts that read the name cache, over a real engine driven by hand: a
// scripted resolver knows the reverse names and AS data of the path, the
// cache learns them through ResolveHop, and the alerts' conditions and the
// variables of their actions must carry what it knows. Also the loading of
// stored alerts.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/names/asn_text.h"
#include "core/testing/fake_prober.h"
#include "core/webhook/request.h"

// The cases name only the fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;

const WallTime kT0 = FromUnixMillis(1'768'046'400'000);

IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// Reverse names and TXT records from tables; everything else does not exist.
class TableResolver final : public Resolver {
 public:
  void Name(const char* ip, std::string name) {
    std::lock_guard lock(mu_);
    names_[A(ip)] = std::move(name);
  }
  // The origin of `ip` is AS `asn` with that name.
  void Origin(const char* ip, int64_t asn, const char* prefix, const char* asName) {
    std::lock_guard lock(mu_);
    txt_[asnQueryName(A(ip), asnQuery::kOrigin, kDefaultASNZone)] =
        fmt::format("{} | {} | ZZ | test | 2001-01-01", asn, prefix);
    txt_[asNameQueryName(asn, kDefaultASNZone)] = fmt::format("{} | ZZ | test | 2001-01-01 | {}", asn, asName);
  }
  Expected<std::vector<std::string>> LookupAddr(const Context&, const IpAddr& addr,
                                                std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    auto it = names_.find(addr);
    if (it == names_.end()) return Fail(kErrNoSuchHost);
    return std::vector<std::string>{it->second};
  }
  Expected<std::vector<IpAddr>> LookupNetIP(const Context&, std::string_view, std::string_view,
                                            std::chrono::nanoseconds) override {
    return Fail(kErrNoSuchHost);
  }
  Expected<std::vector<std::string>> LookupTXT(const Context&, std::string_view name,
                                               std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    ++txtQueries_;
    auto it = txt_.find(std::string(name));
    if (it == txt_.end()) return Fail(kErrNoSuchHost);
    return std::vector<std::string>{it->second};
  }
  int txtQueries() {
    std::lock_guard lock(mu_);
    return txtQueries_;
  }

 private:
  std::mutex mu_;
  int txtQueries_ = 0;
  std::map<IpAddr, std::string> names_;
  std::map<std::string, std::string> txt_;
};

// Keeps every action the engine hands over instead of running it.
class KeptActions final : public ActionSink {
 public:
  void Run(std::vector<pendingAction> list) override {
    std::lock_guard lock(mu_);
    for (pendingAction& p : list) kept_.push_back(std::move(p));
  }
  std::vector<pendingAction> Of(const std::string& alertID) {
    std::lock_guard lock(mu_);
    std::vector<pendingAction> out;
    for (const pendingAction& p : kept_) {
      if (p.alertID == alertID) out.push_back(p);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<pendingAction> kept_;
};

// One target, 192.0.2.1, three hops deep: 203.0.113.1, then `hop2`, then
// the destination, every probe answered.
struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kT0);
  std::shared_ptr<TableResolver> dns = std::make_shared<TableResolver>();
  std::shared_ptr<KeptActions> actions = std::make_shared<KeptActions>();
  std::vector<probe::Request> sent;
  IpAddr hop2 = A("203.0.113.2");
  std::unique_ptr<Engine> e;
  std::string target;

  explicit Rig(std::string dir = "") {
    Options o;
    o.Dir = std::move(dir);
    o.Clock = clock;
    o.Resolver = dns;
    o.Async = [](std::function<void()>) {};
    o.Actions = actions;
    auto made = Engine::New(o);
    EXPECT_TRUE(made);
    e = std::move(*made);
    EngineTestPeer::SetProber(*e, std::make_unique<testing::RecordingProber>(&sent));
  }
  ~Rig() {
    if (e) e->Close();
  }

  void AddTarget() {
    auto t = e->AddTarget(AddParams{.Address = "192.0.2.1", .IntervalMs = 1000});
    ASSERT_TRUE(t) << t.error().message();
    target = t->ID;
  }
  std::string Attach(model::Alert a) {
    a.Enabled = true;
    auto saved = e->SaveAlert(a);
    EXPECT_TRUE(saved) << saved.error().message();
    if (!saved) return "";
    EXPECT_EQ(e->AttachAlert(saved->ID, {target}, true).value_or(0), 1);
    return saved->ID;
  }
  void Run(std::chrono::milliseconds d) {
    for (auto end = clock->Now() + d; clock->Now() < end; clock->Advance(100ms)) {
      const WallTime now = clock->Now();
      e->Step(now);
      for (const probe::Request& q : sent) {
        probe::Result r{.Tag = q.Tag,
                        .TTL = q.TTL,
                        .From = q.TTL == 1 ? A("203.0.113.1") : q.TTL == 2 ? hop2 : q.Dst,
                        .RTT = 3ms,
                        .Kind = std::string(q.TTL >= 3 ? probe::kKindReply : probe::kKindTTL),
                        .Sent = now};
        e->HandleResult(r);
      }
      sent.clear();
      if (UnixMillis(now) % 1000 == 0) e->Tick(now);
    }
  }
  // What the cache learns of `ip` (waiting for the scripted DNS).
  void Resolve(const char* ip) {
    auto info = e->ResolveHop(Context::Background(), ip);
    ASSERT_TRUE(info) << info.error().message();
  }
  AlertState StateOf(const std::string& alertID) {
    for (const AlertState& s : e->AlertStates()) {
      if (s.Alert == alertID) return s;
    }
    ADD_FAILURE() << "no instance of " << alertID;
    return {};
  }
};

// The AS numbers of both routes come from the cache: the baseline of the
// first route, and the new AS, named, when the second hop moves to another
// network.
TEST(EngineAlertEnv, NewASNFiresOnTheCachedASOfANewHop) {
  Rig rig;
  ASSERT_TRUE(rig.e->SetSettings(R"({"asnLookup": true})"));
  rig.dns->Origin("203.0.113.1", 64500, "203.0.113.0/24", "FIRST-NET, ZZ");
  rig.dns->Origin("203.0.113.2", 64500, "203.0.113.0/24", "FIRST-NET, ZZ");
  rig.dns->Origin("198.51.100.2", 64501, "198.51.100.0/24", "TRANSIT-NET, ZZ");
  rig.dns->Origin("192.0.2.1", 64496, "192.0.2.0/24", "DEST-NET, ZZ");
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "198.51.100.2", "192.0.2.1"}) rig.Resolve(ip);
  rig.AddTarget();
  const std::string id = rig.Attach({.Name = "New network", .Condition = "new-asn"});

  rig.Run(5s);
  AlertState st = rig.StateOf(id);
  EXPECT_EQ(st.Condition, "no new AS in the route");
  EXPECT_FALSE(st.Firing);

  rig.hop2 = A("198.51.100.2");
  rig.Run(3s);
  st = rig.StateOf(id);
  EXPECT_EQ(st.Condition, "new AS in the route: AS64501 TRANSIT-NET, ZZ");
  EXPECT_TRUE(st.Firing);
  EXPECT_EQ(st.Failed, 1);
}

// An AS the cache does not know yet is not looked up in the evaluation
// (which holds the engine lock): the resolver sees no query, and the
// condition waits for the cache's workers.
TEST(EngineAlertEnv, NewASNWithoutCachedASDataWaits) {
  Rig rig;
  ASSERT_TRUE(rig.e->SetSettings(R"({"asnLookup": true})"));
  rig.dns->Origin("203.0.113.1", 64500, "203.0.113.0/24", "FIRST-NET, ZZ");
  rig.AddTarget();
  const std::string id = rig.Attach({.Name = "New network", .Condition = "new-asn"});
  rig.Run(3s);
  EXPECT_EQ(rig.StateOf(id).Condition, "AS numbers unknown (turn on ASN lookup)");
  EXPECT_EQ(rig.dns->txtQueries(), 0);
}

// The reverse names in the variables of whole-target and hop instances,
// and where they reach the user: the preferred names of e-mail subjects and
// the webhook's JSON document.
TEST(EngineAlertEnv, HostNamesComeFromTheCache) {
  Rig rig;
  ASSERT_TRUE(rig.e->SetSettings(R"({"reverseDns": true})"));
  rig.dns->Name("192.0.2.1", "dest.example.net");
  rig.dns->Name("203.0.113.2", "core2.example.net");
  for (const char* ip : {"192.0.2.1", "203.0.113.2"}) rig.Resolve(ip);
  rig.AddTarget();
  const model::Action hook{.Type = "webhook", .URL = "http://127.0.0.1:9/hook", .Format = "json"};
  const std::string whole = rig.Attach({.Name = "Down", .Condition = "unreachable", .Seconds = 30,
                                        .Actions = std::vector<model::Action>{
                                            {.Type = "notify", .When = "each-not-firing"}, hook}});
  const std::string perHop =
      rig.Attach({.Name = "Slow hop", .Condition = "latency-time", .Seconds = 600, .OverMs = 1,
                  .Percent = 0, .Mask = "203.0.113.2", .Actions = std::vector<model::Action>{hook}});
  rig.Run(3s);

  std::vector<pendingAction> wholeRuns = rig.actions->Of(whole);
  ASSERT_FALSE(wholeRuns.empty());
  TemplateVars& v = wholeRuns.back().vars;
  EXPECT_EQ(v["DestinationHost.HostName"], "dest.example.net");
  EXPECT_EQ(v["Host.HostName"], "dest.example.net");
  EXPECT_EQ(v["Host.PreferredName"], "dest.example.net");  // the target has no label
  EXPECT_EQ(v["DestinationHost.FullDisplayName"], "dest.example.net (192.0.2.1)");
  EXPECT_EQ(Expand("{{AlertName}}: {{State}} — {{DestinationHost.PreferredName}}", v),
            "Down: cleared — dest.example.net");

  std::vector<pendingAction> hopRuns = rig.actions->Of(perHop);
  ASSERT_FALSE(hopRuns.empty());
  const pendingAction& fired = hopRuns.front();
  ASSERT_EQ(fired.action.Type, "webhook");
  EXPECT_EQ(fired.hop, "203.0.113.2");
  TemplateVars hv = fired.vars;
  EXPECT_EQ(hv["Host.HostName"], "core2.example.net");
  EXPECT_EQ(hv["Host.PreferredName"], "core2.example.net");
  EXPECT_EQ(hv["DestinationHost.HostName"], "dest.example.net");
  Expected<WebhookRequest> req = buildWebhook(fired.vars, "test", fired.action);
  ASSERT_TRUE(req) << req.error().message();
  const nlohmann::json doc = nlohmann::json::parse(req->body);
  EXPECT_EQ(doc["host"]["name"], "core2.example.net");
  EXPECT_EQ(doc["host"]["display"], "core2.example.net (203.0.113.2)");
  EXPECT_EQ(doc["target"]["name"], "dest.example.net");
}

// A quality alert naming a profile that is not built in is kept as written
// (rated with the first profile) and stays enabled when the state is
// loaded again.
TEST(EngineAlertEnv, UnknownQualityProfileIsKeptAcrossALoad) {
  TempDir dir;
  std::string id;
  {
    Rig rig(dir.path());
    auto saved = rig.e->SaveAlert({.Name = "Calls", .Enabled = true, .Condition = "quality",
                                   .Profile = "conference"});
    ASSERT_TRUE(saved) << saved.error().message();
    id = saved->ID;
    EXPECT_EQ(saved->Profile, "conference");
  }
  Rig again(dir.path());
  Expected<model::Alert> loaded = again.e->AlertByID(id);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Enabled);
  EXPECT_EQ(loaded->Profile, "conference");
}

}  // namespace
}  // namespace tarnd::core
