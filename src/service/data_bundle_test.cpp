/*
 * Runs whole configurations through export, JSON, decoding and import between in-memory engines,
 * and checks what arrives, what is refused and what is reported. One test copies a filled engine
 * into an empty one and compares both exports with ids replaced by neutral names. Another feeds in
 * broken items and follows their loss through the references that pointed at them. The rest call
 * the method bodies directly, without a server, to pin down error codes, messages, hints and the
 * exact JSON. An engine counts as a valid destination only while it is empty, so a successful
 * import that brings in items must be the last one on its engine.
 */
#include "service/data_bundle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/codec.h"

namespace tarnd::service {
namespace {

using nlohmann::json;

// An engine without files, prober or background jobs: nothing leaves it.
std::unique_ptr<core::Engine> NewEngine() {
  core::Options o;
  // Jobs handed to the engine's async hook are dropped, not queued, so a test sees just what the
  // engine does within the call itself.
  o.Async = [](std::function<void()>) {};
  auto e = core::Engine::New(std::move(o));
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

// The order of the two actions matters: the round-trip test reads the webhook's secret at index 0
// and replaces the summary at index 1.
model::Alert WebhookAlert(std::string name, std::string depends_on, std::string summary) {
  model::Alert a;
  a.Name = std::move(name);
  a.Enabled = true;
  a.Condition = std::string(model::kCondUnreachable);
  a.Seconds = 30;
  a.DependsOn = std::move(depends_on);
  model::Action hook;
  hook.Type = std::string(model::kActionWebhook);
  hook.URL = "https://hooks.example/x";
  hook.Secret = "s3cret";
  hook.Headers = {{"X-Api-Key", "k1"}};
  model::Action sum;
  sum.Type = std::string(model::kActionSummary);
  sum.Summary = std::move(summary);
  a.Actions = std::vector<model::Action>{hook, sum};
  return a;
}

// Replaces every id in a bundle by its position among its kind, so bundles
// of two engines compare equal when they hold the same data.
json Canonical(const DataBundle& b) {
  // Parsing the dump turns the ordered JSON into plain json, which compares objects without regard
  // to the order of their keys.
  json j = json::parse(BundleJSON(b).dump());
  // The fixed ids and the empty reference map to themselves, because they mean the same in both
  // engines. They also count in ids.size(), so the first generated name ends in 3: in the round
  // trip the names are c3, t4, t5 and s6. Numbers follow the order in which ids are first seen, so
  // two bundles match only if they list their items in the same order.
  std::map<std::string, std::string> ids{{"default", "default"}, {"all", "all"}, {"", ""}};
  auto name = [&](const json& id, const char* kind) {
    std::string s = id.get<std::string>();
    if (!ids.count(s)) ids[s] = fmt::format("{}{}", kind, ids.size());
    return ids[s];
  };
  // Items are named before the references to them. Otherwise a reference could take the next
  // number first, and names would follow the use of an item instead of its place in its list.
  // Alert ids are left as they are, since an import keeps them.
  for (auto& c : j["configs"]) c["id"] = name(c["id"], "c");
  for (auto& t : j["targets"]) {
    t["id"] = name(t["id"], "t");
    // The creation value belongs to the engine that added the target, so it takes no part in the
    // comparison.
    t.erase("created");
  }
  for (auto& s : j["summaries"]) s["id"] = name(s["id"], "s");
  for (auto& t : j["targets"]) t["configId"] = name(t["configId"], "c");
  for (auto& a : j["alerts"]) a["dependsOn"] = name(a["dependsOn"], "t");
  for (auto& s : j["summaries"]) {
    // The built-in summary carries no member list; iterating is left to summaries that have one.
    if (s["members"].is_array())
      for (auto& m : s["members"]) m["target"] = name(m["target"], "t");
  }
  for (auto& a : j["alerts"]) {
    for (auto& act : a["actions"]) {
      // Only summary actions refer to a summary. The check also keeps name() away from actions
      // without that key, where reading a null as a string would throw.
      if (act["type"] == "summary") act["summary"] = name(act["summary"], "s");
    }
  }
  return j;
}

// Fills the source with items that refer to each other in each way the import has to translate,
// then checks the copy as a whole and its ids one by one.
TEST(DataBundle, ExportThenImportGivesTheSameData) {
  auto src = NewEngine();
  ASSERT_TRUE(src->SetSettings(R"({"smtp":{"host":"mail.example","user":"me","password":"pw"},
                                   "allowLaunch":true,"maxPps":300,"keepDays":30})"));
  model::Config fast;
  fast.Name = "Fast UDP";
  fast.Protocol = "udp";
  fast.TimeoutMs = 900;
  auto fast_saved = src->SaveConfig(fast);
  ASSERT_TRUE(fast_saved);
  // The built-in configuration is edited under its own id. The import counts 1 configuration
  // although the bundle holds two, so this change shows up only in the full comparison at the end.
  model::Config def = src->Configs().front();
  def.MaxHops = 20;
  ASSERT_TRUE(src->SaveConfig(def));

  auto gw = src->AddTarget({.Address = "10.66.1.2", .Label = "gateway", .Paused = true});
  ASSERT_TRUE(gw);
  // The alert depends on the gateway and adds to a summary made below (a
  // summary action needs one from the start: the built-in one).
  auto alert = src->SaveAlert(WebhookAlert("Server down", gw->ID, "all"));
  ASSERT_TRUE(alert);
  auto server = src->AddTarget({.Address = "10.66.4.2",
                                .Label = "lab server",
                                .IntervalMs = 5000,
                                .ConfigID = fast_saved->ID,
                                .FinalHopOnly = true,
                                .Notes = "note",
                                .Alerts = {alert->ID},
                                .DirectHops = {2, 1}});
  ASSERT_TRUE(server);
  // The members are listed in the reverse order of the targets' creation and with different second
  // values, so a copy that reordered them or lost a value would fail the comparison.
  model::Summary uplinks;
  uplinks.Name = "Uplinks";
  uplinks.Members = std::vector<model::SummaryMember>{{server->ID, 0}, {gw->ID, 3}};
  auto sum = src->SaveSummary(uplinks);
  ASSERT_TRUE(sum);
  // This closes a circle: the alert names the summary, the summary has the server as a member, and
  // the server carries the alert. No order of saving has every reference in place beforehand, so
  // the import has to cope with one that points ahead.
  model::Alert with_sum = *alert;
  (*with_sum.Actions)[1].Summary = sum->ID;
  ASSERT_TRUE(src->SaveAlert(with_sum));
  model::Summary all;
  all.ID = "all";
  all.Name = "Everything";
  ASSERT_TRUE(src->SaveSummary(all));

  DataBundle out = ExportBundle(*src);
  EXPECT_EQ(out.Settings.Smtp.Password, "pw");  // secrets travel in the bundle
  EXPECT_EQ((*out.Alerts[0].Actions)[0].Secret, "s3cret");
  for (const auto& s : out.Summaries) {
    // Absent is not the same as empty here: the built-in summary has no list at all, while a
    // summary that lost its members has an empty one.
    if (s.All) {
      EXPECT_FALSE(s.Members.has_value());
    }
  }

  // Through the wire form, as the app passes it on.
  std::vector<std::string> skipped;
  auto in = DecodeBundle(json::parse(BundleJSON(out).dump()), &skipped);
  ASSERT_TRUE(in) << in.error().Message;
  EXPECT_TRUE(skipped.empty());

  auto dst = NewEngine();
  auto res = ImportBundle(*dst, *in);
  ASSERT_TRUE(res) << res.error().Message;
  // The built-in configuration and the built-in summary are in the bundle but not in these counts,
  // hence 1 and 1 where the bundle lists two of each.
  EXPECT_EQ(res->Configs, 1);
  EXPECT_EQ(res->Targets, 2);
  EXPECT_EQ(res->Alerts, 1);
  EXPECT_EQ(res->Summaries, 1);
  EXPECT_TRUE(res->Skipped.empty()) << res->Skipped.front();
  EXPECT_EQ(res->Notes, std::vector<std::string>{
                            "Alert actions that run a program stay off in the service until "
                            "allowed in Options"});

  DataBundle back = ExportBundle(*dst);
  // The import switches launching off although the source had it on, and the note above tells the
  // user. Setting it back to true here lets the comparison cover all other settings at once.
  EXPECT_FALSE(back.Settings.AllowLaunch);
  back.Settings.AllowLaunch = true;
  EXPECT_EQ(Canonical(back), Canonical(out));
  // New ids for targets and configurations; the alert keeps its own.
  EXPECT_NE(back.Targets[0].ID, gw->ID);
  EXPECT_NE(back.Configs.back().ID, fast_saved->ID);
  EXPECT_EQ(back.Alerts[0].ID, alert->ID);
  EXPECT_EQ(back.Alerts[0].DependsOn, back.Targets[0].ID);
  EXPECT_EQ(back.Targets[1].ConfigID, back.Configs.back().ID);
  EXPECT_EQ(back.Targets[1].Alerts, std::vector<std::string>{alert->ID});

  // A second import finds the service in use and changes nothing.
  auto again = ImportBundle(*dst, *in);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, "CONFLICT");
  EXPECT_EQ(again.error().Message,
            "the service already has targets, alerts or configurations; data is only copied "
            "into an empty service");
  EXPECT_EQ(dst->Targets().size(), 2u);
}

// Each kind has at least one bad item, and good items refer to bad ones. What remains is c2, a2,
// t2 and s1, one of each kind.
TEST(DataBundle, BadItemsAreSkippedAndNamed) {
  json bundle = json::parse(R"({
    "version": 1,
    "settings": {"maxPps": 300},
    "configs": [{"id": "c1", "name": "  "}, {"id": "c2", "name": "Slow", "timeoutMs": 3000},
                {"id": "c3", "name": "Odd", "port": "x"}],
    "alerts": [{"id": "a1", "name": "Bad", "condition": "sunspots"},
               {"id": "a2", "name": "Jitter", "condition": "jitter", "dependsOn": "t2"}],
    "targets": [{"id": "t1", "address": "bad!host", "configId": "c2"},
                {"id": "t2", "address": "10.66.4.2", "configId": "c1", "alerts": ["a1", "a2"]},
                {"id": "t3", "address": "10.66.4.3", "intervalMs": "soon"}],
    "summaries": [{"id": "s1", "name": "Lost", "members": [{"target": "t1"}, {"target": "t3"}]},
                  {"id": "s2", "name": ""}]
  })");
  std::vector<std::string> skipped;
  auto in = DecodeBundle(bundle, &skipped);
  ASSERT_TRUE(in);
  auto dst = NewEngine();
  auto res = ImportBundle(*dst, *in, skipped);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Configs, 1);
  EXPECT_EQ(res->Alerts, 1);
  EXPECT_EQ(res->Targets, 1);
  EXPECT_EQ(res->Summaries, 1);
  // The order is part of the check: first the two items that did not decode, handed in through
  // `skipped`, then the import's own failures by kind: configurations, alerts, targets, summaries.
  // The target that did not decode is named by its address.
  const std::vector<std::string> want = {
      R"(configuration "Odd": json: cannot unmarshal string into field Config.port of type integer)",
      R"(target "10.66.4.3": json: cannot unmarshal string into field Target.intervalMs of type integer)",
      R"(configuration "  ": a configuration needs a name)",
      R"(alert "Bad": unknown condition "sunspots")",
      R"(target "bad!host": "bad!host" is not a valid host name or IP address)",
      R"(summary "": a summary needs a name)",
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
  ASSERT_EQ(res->Skipped.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Only the beginning is compared, so a message may go on with further detail.
    EXPECT_TRUE(res->Skipped[i].starts_with(want[i])) << res->Skipped[i];
  }

  auto targets = dst->Targets();
  ASSERT_EQ(targets.size(), 1u);
  // The configuration that failed leaves the target on "default"; only the
  // alert that was imported stays attached, and it now depends on the new id.
  EXPECT_EQ(targets[0].ConfigID, "default");
  EXPECT_EQ(targets[0].Alerts, std::vector<std::string>{"a2"});
  EXPECT_EQ(dst->AlertsUnmasked()[0].DependsOn, targets[0].ID);
  // Both members of "Lost" are gone, t1 refused by the engine and t3 by the decoder, yet the
  // summary itself is kept with an empty list.
  for (const auto& s : dst->Summaries()) {
    if (s.Name == "Lost") {
      EXPECT_EQ(s.Members, std::vector<model::SummaryMember>{});
    }
  }
}

// A bundle that cannot be read as a whole is refused before anything is
// copied: the service keeps its own settings (no defaults in their place)
// and gets none of the bundle's items.
TEST(DataMethods, UnreadableOrMissingMembersFailAndChangeNothing) {
  auto e = NewEngine();
  // These values differ from the bundle's 300 and 9649, so any setting copied by a refused import
  // would show.
  ASSERT_TRUE(e->SetSettings(R"({"metrics":true,"metricsPort":9700,"maxPps":77})"));
  const model::Settings before = e->SettingsUnmasked();
  // A bundle that imports as it stands. Each case changes one member of a fresh copy, so the error
  // can only come from that member.
  const json good = json::parse(R"({
    "version": 1,
    "settings": {"maxPps": 300, "metricsPort": 9649},
    "configs": [{"id": "c2", "name": "Slow"}],
    "targets": [{"id": "t1", "address": "10.66.4.2"}],
    "alerts": [{"id": "a1", "name": "Down", "condition": "unreachable"}],
    "summaries": [{"id": "s1", "name": "Lab", "members": [{"target": "t1"}]}]
  })");
  // A JSON null and a missing key are separate cases with separate hints. The largest version,
  // 2^64 - 1, is a whole number in JSON but does not fit int64_t, so it is refused too.
  struct Case {
    std::string member;
    std::optional<json> value;  // nullopt: the member is left out
    std::string hint;
  } cases[] = {
      {"settings", json("garbage"), R"("settings" is not an object)"},
      {"settings", json(nullptr), R"("settings" is not an object)"},
      {"settings", json::parse(R"({"maxPps":"fast"})"),
       "settings: json: cannot unmarshal string into field Settings.maxPps of type integer"},
      {"settings", std::nullopt, R"("settings" is missing)"},
      {"configs", json("x"), R"("configs" is not a list)"},
      {"configs", std::nullopt, R"("configs" is missing)"},
      {"targets", json::object(), R"("targets" is not a list)"},
      {"targets", std::nullopt, R"("targets" is missing)"},
      {"alerts", json(5), R"("alerts" is not a list)"},
      {"alerts", std::nullopt, R"("alerts" is missing)"},
      {"summaries", json(true), R"("summaries" is not a list)"},
      {"summaries", std::nullopt, R"("summaries" is missing)"},
      {"version", json("1"), R"("version" is not a whole number)"},
      {"version", json(1.5), R"("version" is not a whole number)"},
      {"version", json(18446744073709551615ULL), R"("version" is not a whole number)"},
      {"version", std::nullopt, R"("version" is missing)"},
  };
  for (const Case& c : cases) {
    json data = good;
    if (c.value) {
      data[c.member] = *c.value;
    } else {
      data.erase(c.member);
    }
    auto r = DataImport(*e, engine::Mode::kService, json{{"data", data}}.dump());
    ASSERT_FALSE(r) << data.dump();
    EXPECT_EQ(r.error().Code, "BAD_PARAMS");
    EXPECT_EQ(r.error().Message, "data.import needs {data: <data.export result>}");
    EXPECT_EQ(r.error().Hint, c.hint) << data.dump();
    // Checked after each case because all of them share one engine: a change is then reported with
    // the bundle that caused it.
    EXPECT_EQ(e->SettingsUnmasked(), before) << data.dump();
    EXPECT_TRUE(IsEmpty(*e)) << data.dump();
  }
  EXPECT_EQ(e->SettingsUnmasked().MetricsPort, 9700);
  EXPECT_EQ(e->SettingsUnmasked().MaxPPS, 77);
  EXPECT_TRUE(e->SettingsUnmasked().Metrics);

  // Members are matched without regard to case, like the records' keys, and
  // the whole bundle then goes in.
  json data = good;
  data["Settings"] = data["settings"];
  data.erase("settings");
  // Succeeds only because the sixteen refused bundles left the engine empty; its own settings do
  // not count against that, and 300 now replaces 77.
  auto ok = DataImport(*e, engine::Mode::kService, json{{"data", data}}.dump());
  ASSERT_TRUE(ok) << ok.error().Message << ": " << ok.error().Hint;
  EXPECT_EQ((*ok)["skipped"], json::array()) << ok->dump();
  EXPECT_EQ(e->SettingsUnmasked().MaxPPS, 300);
  EXPECT_EQ(e->Targets().size(), 1u);
}

// The calls run while the table is built, before the first check. The rows also fix the order of
// the tests: child mode is refused before "{}" is looked at, and version 2 is reported although
// the other members are missing as well.
TEST(DataMethods, GatesAndParameters) {
  auto e = NewEngine();
  struct Case {
    rpc::Result got;
    std::string code, message;
  } cases[] = {
      {DataExport(*e, engine::Mode::kService, true), "FORBIDDEN",
       "data.export is only available to the app's built-in engine"},
      {DataExport(*e, engine::Mode::kChild, false), "FORBIDDEN",
       "data.export is only available to the app's built-in engine"},
      {DataImport(*e, engine::Mode::kChild, "{}"), "FORBIDDEN",
       "data.import is only available in the service"},
      {DataImport(*e, engine::Mode::kService, "{}"), "BAD_PARAMS",
       "data.import needs {data: <data.export result>}"},
      {DataImport(*e, engine::Mode::kService, R"({"data":[1]})"), "BAD_PARAMS",
       "data.import needs {data: <data.export result>}"},
      {DataImport(*e, engine::Mode::kService, R"({"data":{"version":2}})"), "BAD_PARAMS",
       "unsupported data version 2"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().Code, c.code);
    EXPECT_EQ(c.got.error().Message, c.message);
  }

  auto ok = DataImport(*e, engine::Mode::kService,
                       R"({"data":{"version":1,"settings":{},"configs":[],"targets":[],)"
                       R"("alerts":null,"summaries":[]}})");
  ASSERT_TRUE(ok);
  // Comparing the text, not the parsed value, fixes the order of the keys and shows that empty
  // lists are written as [].
  EXPECT_EQ(ok->dump(),
            R"({"configs":0,"targets":0,"alerts":0,"summaries":0,"skipped":[],"notes":[]})");
  auto exported = DataExport(*e, engine::Mode::kChild, true);
  ASSERT_TRUE(exported);
  EXPECT_EQ((*exported)["version"], 1);

  // Without an output base both folders lie under the data folder. With "/o" the logs go to
  // "/o/logs" but exports go to "/o" itself.
  EXPECT_EQ(LocationJSON(DataLocation(engine::Mode::kChild, "/d", "")).dump(),
            R"({"mode":"child","dir":"/d","private":false,"logs":"/d/logs","exports":"/d/exports","confined":false})");
  EXPECT_EQ(LocationJSON(DataLocation(engine::Mode::kService, "/v", "/o")).dump(),
            R"({"mode":"service","dir":"/v","private":false,"logs":"/o/logs","exports":"/o","confined":true})");
}

}  // namespace
}  // namespace tarnd::service
