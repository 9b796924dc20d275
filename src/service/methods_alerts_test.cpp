// The alert methods through a real RPC server and a real engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/service_test_util.h"

namespace tarnd::service {
namespace {

using Json = nlohmann::ordered_json;

class AlertMethods : public MethodsFixture {};

// One alert is followed through its life, and later steps rely on earlier ones: the copy is what
// remains after the delete, and the attachment to t1 is what the delete has to undo.
TEST_F(AlertMethods, SaveListAttachDelete) {
  const std::string t1 = Add({{"address", "192.0.2.1"}});
  const std::string t2 = Add({{"address", "192.0.2.2"}});
  Json hook = {{"type", "webhook"},
               {"url", "https://hooks.example/a"},
               {"secret", "s3"},
               {"headers", {{"X-Api-Key", "k1"}, {"Accept", "json"}}}};
  // The request leaves out "seconds" and the action's "when", and pads the name with blanks. The
  // reply must show the filled-in defaults (600 and "start") and the trimmed name.
  Json saved = Result("alerts.save", {{"name", " Slow "}, {"condition", "mos"}, {"actions", {hook}}});
  const std::string id = saved["id"];
  ASSERT_EQ(id.size(), 13u);
  EXPECT_EQ(saved["name"], "Slow");
  EXPECT_EQ(saved["seconds"], 600);
  EXPECT_EQ(saved["actions"][0]["when"], "start");
  EXPECT_EQ(saved["actions"][0]["secret"], "********");
  EXPECT_EQ(saved["actions"][0]["headers"]["X-Api-Key"], "********");
  // Masking picks out headers: X-Api-Key is hidden while Accept stays readable.
  EXPECT_EQ(saved["actions"][0]["headers"]["Accept"], "json");
  EXPECT_EQ(Result("alerts.list"), Json::array({saved}));

  // The app sends back what it saw with a new name: the secret stays.
  Json edit = saved;
  edit["name"] = "Slower";
  Result("alerts.save", edit);
  // A copy restores from the alert it copies.
  Json copy = saved;
  // The id must go, because SaveAlert prefers an id to copyOf and would edit the original instead
  // of making a second alert.
  copy.erase("id");
  copy["copyOf"] = id;
  const std::string copyID = Result("alerts.save", copy)["id"];
  for (const std::string& which : {id, copyID}) {
    std::string secret;
    // The secrets are read from the engine directly, since the RPC replies carry only masks. If no
    // alert matches, secret stays empty and the comparison below fails.
    for (const model::Alert& a : engine->AlertsUnmasked()) {
      if (a.ID == which) secret = (*a.Actions)[0].Secret + "/" + (*a.Actions)[0].Headers.at("X-Api-Key");
    }
    EXPECT_EQ(secret, "s3/k1") << which;
  }

  // 7201 is one second over the limit of 2 h (7200 s). The message rounds it, which is why it says
  // "got 2 h".
  Json bad = ErrorOf("alerts.save", {{"name", "x"}, {"condition", "jitter"}, {"seconds", 7201}});
  EXPECT_EQ(bad["code"], "BAD_PARAMS");
  EXPECT_EQ(bad["message"], "jitter alerts measure at most the last 2 h (got 2 h)");

  // Attaching counts changed targets only; "attach" defaults to true.
  EXPECT_EQ(Result("alerts.attach", {{"alert", id}, {"targets", {t1, t2, "tnope"}}})["changed"], 2);
  // t1 is already attached, so the call succeeds with nothing changed.
  EXPECT_EQ(Result("alerts.attach", {{"alert", id}, {"targets", {t1}}})["changed"], 0);
  EXPECT_EQ(Result("alerts.attach", {{"alert", id}, {"targets", {t2}}, {"attach", false}})["changed"], 1);
  // An unknown alert is an error, whereas the unknown target "tnope" above was passed over without
  // one.
  EXPECT_EQ(ErrorOf("alerts.attach", {{"alert", "anope"}, {"targets", {t1}}})["message"],
            "no alert anope");
  EXPECT_EQ(Result("targets.get", {{"id", t1}})["alerts"], Json::array({id}));

  EXPECT_EQ(Result("alerts.delete", {{"id", id}}), Json::parse(R"({"ok":true})"));
  // Deleting the alert must also take its id off the targets that carried it.
  EXPECT_TRUE(Result("targets.get", {{"id", t1}})["alerts"].empty());
  EXPECT_EQ(ErrorOf("alerts.delete", {{"id", id}})["code"], "NOT_FOUND");
  // The copy is an alert of its own and outlives the original.
  EXPECT_EQ(Result("alerts.list").size(), 1u);
  EXPECT_EQ(Result("alerts.state"), Json::array());
}

// "alerts.test" with a saved alert's id or an alert object, the action
// chosen by "index" or "action".
TEST_F(AlertMethods, TestOneAction) {
  Add({{"address", "192.0.2.1"}, {"label", "lab"}});
  // The three actions answer with different messages, so the text of a reply shows which index was
  // used.
  Json actions = Json::array({{{"type", "sound"}, {"sound", "bell"}},
                              {{"type", "log"}, {"file", "relative.log"}},
                              {{"type", "launch"}, {"command", "/bin/true"}}});
  const std::string id =
      Result("alerts.save", {{"name", "Saved"}, {"condition", "mos"}, {"actions", actions}})["id"];
  struct Case {
    Json params;
    Json want;  // the result, or {"error": code, "message": text}
  };
  // The fourth case sends only an id and a new name, so "sound bell" proves that the actions came
  // from the saved alert. The fifth has no id and no index: its inline action is tried at the
  // default index 0. Index 3 is the first one past the end of the three actions. A log or launch
  // action that can't run is a result with ok false, while an unknown action type is an error.
  const Case cases[] = {
      {{{"alert", id}}, {{"ok", true}, {"message", "sound bell"}}},
      {{{"alert", id}, {"action", 1}}, {{"ok", false}, {"message", "the log file needs a full path"}}},
      {{{"alert", id}, {"action", 1}, {"index", 2}},
       {{"ok", false}, {"message", "launching programs is turned off (Settings → Allow launch)"}}},
      {{{"alert", {{"id", id}, {"name", "Edited"}}}, {"index", 0}}, {{"ok", true}, {"message", "sound bell"}}},
      {{{"alert", {{"actions", Json::array({{{"type", "notify"}}})}}}}, {{"ok", true}, {"message", "notification"}}},
      {{{"alert", id}, {"index", 3}}, {{"error", "BAD_PARAMS"}, {"message", "the alert has no action 3"}}},
      {{{"alert", "anope"}}, {{"error", "NOT_FOUND"}, {"message", "no alert anope"}}},
      {{{"alert", {{"actions", Json::array({{{"type", "beep"}}})}}}}, {{"error", "BAD_PARAMS"}, {"message", "unknown action \"beep\""}}},
      {{{"alert", 7}},
       {{"error", "BAD_PARAMS"}, {"message", "invalid parameters: alert must be an alert id or an alert object"}}},
  };
  for (const Case& c : cases) {
    // The expected value picks the helper: refused calls go through ErrorOf, the others through
    // Result.
    if (c.want.contains("error")) {
      Json e = ErrorOf("alerts.test", c.params);
      EXPECT_EQ(e["code"], c.want["error"]) << c.params.dump();
      EXPECT_EQ(e["message"], c.want["message"]) << c.params.dump();
    } else {
      EXPECT_EQ(Result("alerts.test", c.params), c.want) << c.params.dump();
    }
  }
}

TEST_F(AlertMethods, TemplateVariables) {
  Json names = Result("templates.variables");
  // Stops here on a wrong count, so that index 50, the last of 51, exists. Checking both ends also
  // guards the order of the list.
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names[0], "Host.IPAddress");
  EXPECT_EQ(names[50], "UtcNow.Time");
}

}  // namespace
}  // namespace tarnd::service
