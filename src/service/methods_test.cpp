// The method table through a real RPC server and a real engine.
#include "service/methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/service_test_util.h"

namespace tarnd::service {
namespace {

using Json = nlohmann::ordered_json;

// One call and what must come back: a result the check accepts, or an
// error with exactly this code and message.
struct Case {
  // A row pairs one request with the error it must produce; the loop in ErrorsOfTheTable parses
  // `params` and compares the other two strings exactly.
  std::string method;
  std::string params;  // JSON text
  std::string code;    // empty: success expected
  std::string message;
};

// The subclass only gives the tests below their own suite name; the helpers they call (Add,
// Result, ErrorOf) and the client and engine members are inherited.
class MethodsTest : public MethodsFixture {};

// Each row is a call that must be refused, so no row should leave anything behind for a later one,
// and all can share one server and one engine. The messages are compared in full, so rewording an
// error in the service fails here.
TEST_F(MethodsTest, ErrorsOfTheTable) {
  // A target that exists lets the rows built with `t` get past the target lookup, so their error
  // comes from the field under test.
  const std::string t = Add({{"address", "192.0.2.1"}});
  const Case cases[] = {
      {"targets.get", R"({"id":"tnope"})", "NOT_FOUND", "no target tnope"},
      {"targets.get", "null", "NOT_FOUND", "no target "},
      {"targets.add", R"({"address":""})", "BAD_ADDRESS", "enter a host name or an IP address"},
      {"targets.add", R"({"address":"ipv6:192.0.2.1"})", "BAD_ADDRESS",
       "192.0.2.1 is not an IPv6 address"},
      {"targets.add", R"({"address":"192.0.2.2","configId":"cmissing"})", "NOT_FOUND",
       "no configuration cmissing"},
      {"targets.add", R"({"address":5})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal number 5 into field params.address of type "
       "string"},
      {"targets.update", R"({"id":"tnope","paused":true})", "NOT_FOUND", "no target tnope"},
      {"targets.update", R"({"id":")" + t + R"(","intervalMs":"fast"})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal string into field Target.intervalMs of type "
       "integer"},
      {"targets.update", R"({"id":")" + t + R"(","address":"a!b"})", "BAD_ADDRESS",
       "\"a!b\" is not a valid host name or IP address"},
      {"targets.reset", R"({"id":"tnope"})", "NOT_FOUND", "no target tnope"},
      {"targets.remove", R"({"ids":"t1"})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal string into field params.ids of type list"},
      {"targets.pause", R"([true])", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal array into a value of type params"},
      {"configs.save", R"({"name":""})", "BAD_PARAMS", "a configuration needs a name"},
      {"configs.save", R"({"name":"x","protocol":"sctp"})", "BAD_PARAMS",
       "unknown protocol \"sctp\""},
      {"configs.save", R"({"id":"cnope","name":"x"})", "NOT_FOUND", "no configuration cnope"},
      {"configs.save", R"("default")", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal string into a value of type params"},
      {"configs.delete", R"({"id":"default"})", "FORBIDDEN",
       "the default configuration cannot be deleted"},
      {"configs.delete", R"({"id":"cnope"})", "NOT_FOUND", "no configuration cnope"},
      {"settings.set", R"({"maxPps":"many"})", "BAD_PARAMS",
       "invalid settings: json: cannot unmarshal string into field Settings.maxPps of type "
       "integer"},
      {"comments.add", R"({"target":")" + t + R"(","text":"  "})", "BAD_PARAMS",
       "the comment is empty"},
      {"comments.add", R"({"target":"tnope","text":"x"})", "NOT_FOUND", "no target tnope"},
      {"comments.list", R"({"target":"tnope"})", "NOT_FOUND", "no target tnope"},
      {"comments.list", R"({"target":")" + t + R"(","from":"soon"})", "BAD_PARAMS",
       "invalid parameters: json: field params.from: cannot parse \"soon\" as an RFC 3339 time"},
      {"comments.remove", R"({"id":"mnope"})", "NOT_FOUND", "no comment mnope"},
      {"diagnose", R"({"target":"tnope"})", "NOT_FOUND", "no target tnope"},
      {"export", R"({"target":"tnope"})", "NOT_FOUND", "no target tnope"},
      {"export", R"({"target":")" + t + R"(","format":"xml"})", "BAD_PARAMS",
       "unknown export format \"xml\" (csv-wide, csv-long, ndjson, json)"},
      {"export", R"({"target":")" + t + R"(","redact":"yes"})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal string into field params.redact of type bool"},
      {"timeline.get", R"({"target":")" + t + R"(","ttl":1.5})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal number 1.5 into field params.ttl of type "
       "integer"},
      {"trace.get", R"({"target":")" + t + R"(","focus":{"seconds":"60"}})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal string into field params.focus.seconds of "
       "type number"},
      {"routes.at", R"({"target":")" + t + R"(","t":true})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal bool into field params.t of type time"},
      {"summaries.save", R"({"name":"  "})", "BAD_PARAMS", "a summary needs a name"},
      {"summaries.save", R"({"id":"snope","name":"x"})", "NOT_FOUND", "no summary snope"},
      {"summaries.delete", R"({"id":"all"})", "FORBIDDEN",
       "the All Targets summary cannot be deleted"},
      {"summaries.delete", R"({"id":"snope"})", "NOT_FOUND", "no summary snope"},
      {"summary.get", R"({"id":"snope"})", "NOT_FOUND", "no summary snope"},
      {"summary.get", R"({"id":"all","focus":{"all":"yes"}})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal string into field params.focus.all of type "
       "bool"},
      {"alerts.events", R"({"limit":"many"})", "BAD_PARAMS",
       "invalid parameters: json: cannot unmarshal string into field params.limit of type "
       "integer"},
      {"report.make", R"({"target":"tnope","format":"pdf"})", "BAD_PARAMS",
       "unknown report format \"pdf\" (html, md, csv, ndjson)"},
      {"report.make", R"({"target":"tnope"})", "NOT_FOUND", "no target tnope"},
      {"hops.resolve", R"({"ip":"router-1"})", "BAD_PARAMS", "\"router-1\" is not an IP address"},
      {"hops.alias", R"({"target":"tnope","ip":"10.66.0.1","alias":"x"})", "NOT_FOUND",
       "no target tnope"},
      {"hops.alias", R"({"ip":"10.66.0.300","alias":"x"})", "BAD_PARAMS",
       "\"10.66.0.300\" is not an IP address"},
      {"lookup", R"({"address":"a!b"})", "BAD_ADDRESS",
       "\"a!b\" is not a valid host name or IP address"},
  };
  for (const Case& c : cases) {
    // Adds the method and params to a failure below, which would otherwise not tell which row it
    // came from.
    SCOPED_TRACE(c.method + " " + c.params);
    Json err = ErrorOf(c.method, Json::parse(c.params));
    // value() with a default yields an empty string for a missing key, so an incomplete error
    // object shows up as a mismatch instead of an exception. EXPECT rather than ASSERT lets the
    // remaining rows run.
    EXPECT_EQ(err.value("code", ""), c.code);
    EXPECT_EQ(err.value("message", ""), c.message);
  }
}

// The metrics text over RPC: a target without rounds shows only its two
// counters, under its label and id.
TEST_F(MethodsTest, MetricsText) {
  std::string t = Add({{"address", "192.0.2.1"}, {"label", "a \"quoted\" label"}});
  std::string text = Result("metrics.get").value("text", "");
  // The exposition format escapes quotes inside label values, so each quote of the label must
  // arrive with a backslash before it. The match runs to the end of the line, which fixes the
  // value at 0 and the order of the three labels.
  EXPECT_NE(text.find("tarnlight_rounds_total{target=\"a \\\"quoted\\\" label\",address=\"192.0.2.1\","
                      "target_id=\"" + t + "\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tarnlight_route_changes_total{"), std::string::npos) << text;
  // Absent is not the same as zero here: before the first round there is no state or loss to
  // report. The search is for the bare name, so even a help line for the metric would fail it.
  EXPECT_EQ(text.find("tarnlight_up"), std::string::npos) << text;
  EXPECT_EQ(text.find("tarnlight_loss_ratio"), std::string::npos) << text;
}

TEST_F(MethodsTest, NullAbsentAndEmptyParamsAreAnEmptyObject) {
  // With a target present, "removed":0 shows that a call without ids removes nothing rather than
  // everything.
  Add({{"address", "192.0.2.1"}});
  // Absent params (the server's "{}"), an empty object and null.
  for (const std::string& line :
       {std::string(R"({"id":1,"method":"targets.remove"})"),
        std::string(R"({"id":1,"method":"targets.remove","params":{}})"),
        std::string(R"({"id":1,"method":"targets.remove","params":null})")}) {
    // The requests are written as raw lines so that the first one really lacks the "params" key.
    ASSERT_TRUE(client->SendLine(line));
    EXPECT_EQ(client->ReadLine(), R"({"id":1,"result":{"removed":0}})") << line;
  }
  ASSERT_TRUE(client->SendLine(R"({"id":2,"method":"settings.set","params":null})"));
  std::optional<std::string> settings = client->ReadLine();
  ASSERT_TRUE(settings);
  // Null params change no setting, and the answer is still the settings, with maxPps at 200.
  EXPECT_THAT(*settings, ::testing::HasSubstr(R"("maxPps":200)"));
  // Json() is null, so this covers null params for a list call too; the one target has survived
  // the three removals above.
  EXPECT_EQ(Result("targets.list", Json()).size(), 1u);
}

// The steps build on each other: the paused flags, the label and the number of targets left by one
// call decide what the next must answer, so a call inserted in the middle can change the counts
// further down.
TEST_F(MethodsTest, TargetsLifecycle) {
  // The address field carries a whole line: the host is the part before the first blank,
  // lowercased and without its final dot, and the rest becomes the label. The hop list 3, 1, 3, 99
  // comes back as 1, 3: sorted, without the duplicate and without 99.
  Json added = Result("targets.add", {{"address", "Example.COM. Home router"},
                                      {"intervalMs", 1000},
                                      {"alerts", {"anope"}},
                                      {"directHops", {3, 1, 3, 99}}});
  const std::string a = added["id"];
  EXPECT_EQ(added["address"], "example.com");
  EXPECT_EQ(added["label"], "Home router");
  EXPECT_EQ(added["intervalMs"], 1000);
  // The unknown alert id is dropped without an error, and with no id left the key is not written
  // at all.
  EXPECT_FALSE(added.contains("alerts"));
  EXPECT_EQ(added["directHops"], Json::parse("[1,3]"));
  // This target starts paused so that the later call to resume both has two targets to change.
  const std::string b = Add({{"address", "192.0.2.7"}, {"paused", true}});

  Json got = Result("targets.get", {{"id", a}});
  EXPECT_EQ(got["id"], a);
  EXPECT_EQ(got["state"], "resolving");
  // No configId was sent, so the target falls under the default configuration, shown by name.
  EXPECT_EQ(got["config"], "Default Settings");
  ASSERT_EQ(Result("targets.list").size(), 2u);

  // Only the keys sent change; the rest stays as stored.
  Json updated = Result("targets.update", {{"id", a}, {"paused", true}});
  EXPECT_EQ(updated["paused"], true);
  EXPECT_EQ(updated["address"], "example.com");
  EXPECT_EQ(updated["label"], "Home router");
  EXPECT_EQ(updated["intervalMs"], 1000);
  EXPECT_EQ(updated["directHops"], Json::parse("[1,3]"));
  // An update must not renew the creation time.
  EXPECT_EQ(updated["created"], added["created"]);
  // Keys match without regard to case.
  EXPECT_EQ(Result("targets.update", {{"ID", a}, {"Label", "Office"}})["label"], "Office");

  // Both targets are paused at this point, `a` by the update and `b` since it was added, hence 2.
  // The next call finds `a` already running and counts 0, because only real changes are counted.
  EXPECT_EQ(Result("targets.pause", {{"ids", {a, b}}, {"paused", false}}),
            Json::parse(R"({"changed":2})"));
  EXPECT_EQ(Result("targets.pause", {{"id", a}, {"paused", false}}),
            Json::parse(R"({"changed":0})"));
  // One line per target, the address and then the label if there is one. "Office" comes from the
  // update with the differently cased keys.
  EXPECT_EQ(Result("targets.export"),
            Json::parse(R"({"text":"example.com Office\n192.0.2.7\n"})"));
  Json file = Result("export", {{"target", a}, {"format", "ndjson"}, {"redact", true}});
  EXPECT_EQ(file["mime"], "application/x-ndjson");
  EXPECT_TRUE(file["filename"].get<std::string>().ends_with(".ndjson")) << file;
  EXPECT_TRUE(file["data"].get<std::string>().starts_with("{\"type\":\"header\"")) << file;
  EXPECT_EQ(Result("targets.reset", {{"id", b}}), Json::parse(R"({"ok":true})"));
  // "id" is appended to "ids"; unknown ids are not counted.
  EXPECT_EQ(Result("targets.remove", {{"id", a}, {"ids", {b, "tnope"}}}),
            Json::parse(R"({"removed":2})"));
  // Both ids of the mixed call must be gone: `a` from "id" and `b` from "ids".
  EXPECT_TRUE(Result("targets.list").empty());
}

TEST_F(MethodsTest, ImportUsesTheOtherKeysAsDefaults) {
  // The text mixes both line endings, a comment, a blank line, a good entry and a bad one. A bad
  // line must not stop the import of the others.
  Json r = Result("targets.import", {{"text", "# lab\r\n\r\n192.0.2.9 first\na!b\n"},
                                     {"intervalMs", 5000},
                                     {"paused", true}});
  // ASSERT, because the lines below index the first element.
  ASSERT_EQ(r["added"].size(), 1u);
  EXPECT_EQ(r["added"][0]["address"], "192.0.2.9");
  EXPECT_EQ(r["added"][0]["label"], "first");
  EXPECT_EQ(r["added"][0]["intervalMs"], 5000);
  EXPECT_EQ(r["added"][0]["paused"], true);
  // The line number counts comments and blank lines too: the comment is 1, the blank is 2, the
  // good entry is 3, so "a!b" is 4.
  EXPECT_EQ(r["errors"], Json::parse(R"([{"line":4,"text":"a!b",)"
                                     R"("error":"\"a!b\" is not a valid host name or IP address"}])"));
  EXPECT_EQ(Result("targets.import", {{"text", ""}}), Json::parse(R"({"added":[],"errors":[]})"));
}

TEST_F(MethodsTest, ConfigsSaveByOverlay) {
  Json created = Result("configs.save", {{"name", "Fast"}, {"timeoutMs", 900}, {"maxTtl", 12}});
  const std::string id = created["id"];
  ASSERT_FALSE(id.empty());
  // A key that is not sent takes its default when a configuration is created.
  EXPECT_EQ(created["protocol"], "icmp");

  // With an id the call overlays the stored configuration, so the name may be left out here.
  Json changed = Result("configs.save", {{"id", id}, {"timeoutMs", 1500}});
  EXPECT_EQ(changed["timeoutMs"], 1500);
  // Comparing the whole object catches a key that was lost or reset, which checks of single keys
  // would miss. For an ordered_json the order of the keys counts as well; assigning to an existing
  // key keeps its place.
  Json expected = created;
  expected["timeoutMs"] = 1500;
  EXPECT_EQ(changed, expected) << "only the timeout changes";

  // Names are compared without regard to case, so "fast" collides with "Fast". The count of 2
  // after it, the default and "Fast", shows that the refused save stored nothing.
  Json err = ErrorOf("configs.save", {{"name", "fast"}});
  EXPECT_EQ(err["message"], "a configuration named \"fast\" exists");
  EXPECT_EQ(Result("configs.list").size(), 2u);
  EXPECT_EQ(Result("configs.delete", {{"id", id}}), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(Result("configs.list").size(), 1u);
}

TEST_F(MethodsTest, SettingsNeverShowThePassword) {
  Json set = Result("settings.set",
                    {{"smtp", {{"host", "mail.test"}, {"user", "u"}, {"password", "s3cret"}}},
                     {"maxPps", 500000}});
  EXPECT_EQ(set["smtp"]["password"], "********");
  // A value above the limit is lowered to it, 500000 to 100000, and not refused.
  EXPECT_EQ(set["maxPps"], 100000);
  Json got = Result("settings.get");
  EXPECT_EQ(got["smtp"]["password"], "********");
  EXPECT_EQ(got, set);
  // The mask coming back keeps the stored password, which the guard then
  // protects: a new server needs it typed again.
  Json same = Result("settings.set", {{"smtp", got["smtp"]}});
  EXPECT_EQ(same["smtp"]["password"], "********");
  // The copy still holds the mask as its password and differs from the stored settings in the host
  // alone.
  Json moved = got["smtp"];
  moved["host"] = "other.test";
  EXPECT_EQ(ErrorOf("settings.set", {{"smtp", moved}})["message"],
            "enter the mail server password again when changing the server, port, user or "
            "encryption");
  // Read from the engine itself, to show that the refused call left the stored host as it was.
  EXPECT_EQ(engine->Settings().Smtp.Host, "mail.test");
}

TEST_F(MethodsTest, Comments) {
  const std::string t = Add({{"address", "192.0.2.1"}});
  // A time may be sent as milliseconds since 1970, even in a string: 1750000100000 is 15:08:20
  // UTC. The blanks around the text are trimmed.
  Json c1 = Result("comments.add", {{"target", t}, {"t", "1750000100000"}, {"text", " later "}});
  EXPECT_EQ(c1["text"], "later");
  EXPECT_EQ(c1["t"], "2025-06-15T15:08:20Z");
  // The offset is converted to UTC: 17:06:40 at +02:00 is 15:06:40Z.
  Json c2 = Result("comments.add",
                   {{"target", t}, {"t", "2025-06-15T17:06:40+02:00"}, {"text", "earlier"}});
  EXPECT_EQ(c2["t"], "2025-06-15T15:06:40Z");
  Json c3 = Result("comments.add", {{"target", t}, {"text", "now"}});
  EXPECT_EQ(c3["t"], "2025-06-15T15:06:40Z") << "no time: the engine's now";

  Json all = Result("comments.list", {{"target", t}});
  ASSERT_EQ(all.size(), 3u);
  // The window starts one millisecond after 15:06:40Z, the time of the second and third comments,
  // so only the first is left. A null "to" leaves the end open.
  Json window = Result("comments.list", {{"target", t}, {"from", 1750000000001}, {"to", nullptr}});
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0]["id"], c1["id"]);
  EXPECT_EQ(Result("comments.remove", {{"id", c2["id"]}}), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(Result("comments.list", {{"target", t}}).size(), 2u);
}

TEST_F(MethodsTest, StatusInterfacesAndProfiles) {
  Add({{"address", "192.0.2.1"}});
  Json status = Result("status.get", Json());
  EXPECT_EQ(status["targets"], 1);
  EXPECT_EQ(status["mode"], "child");
  // The whole list is compared, so an additional interface or key in the answer fails the test.
  EXPECT_EQ(Result("interfaces.list"),
            Json::parse(R"([{"name":"eth0","addresses":["10.66.0.2/24"],"wifi":false,"up":true}])"));
  Json profiles = Result("quality.profiles");
  ASSERT_TRUE(profiles.is_array());
  ASSERT_FALSE(profiles.empty());
  // The position is checked as well as the id: "voip" has to come first.
  EXPECT_EQ(profiles[0]["id"], "voip");
}

TEST_F(MethodsTest, RecordsKeepTheirJsonTextOnTheWire) {
  // Results are sent as the records' writer makes them, with its escaping.
  ASSERT_TRUE(client->SendLine(
      R"({"id":"x","method":"targets.add","params":{"address":"192.0.2.1","label":"<a&b>"}})"));
  std::optional<std::string> line = client->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::StartsWith(R"({"id":"x","result":{"id":"t)"));
  EXPECT_THAT(*line, ::testing::HasSubstr(R"("label":"\u003ca\u0026b\u003e")"));
}

}  // namespace
}  // namespace tarnd::service
