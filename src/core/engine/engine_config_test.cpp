/*
 * Checks how the engine stores configurations, settings and comments, how it lists network
 * interfaces, and how JSON patches are laid over existing values. The engine tests build a fresh
 * engine through NewEngine, drive it by its public methods and read the error text and code from
 * the returned Expected. EngineTestPeer is used where a running target's own copy of the
 * configuration has to be seen. Several tables run in order against one engine, so a row can
 * depend on what earlier rows stored.
 */
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/overlay.h"
#include "core/config/settings_patch.h"
#include "core/engine/engine.h"
#include "core/engine/engine_test_util.h"
#include "core/engine/errors.h"

namespace tarnd::core {
namespace {

model::Config Cfg(std::string id, std::string name, std::string protocol = "") {
  model::Config c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Protocol = std::move(protocol);
  return c;
}

// Unless a test supplies Async, work handed to it is dropped, so nothing runs behind the test's
// back. The result of Engine::New is dereferenced unchecked, so the options must be ones it
// accepts.
std::unique_ptr<Engine> NewEngine(Options o = {}) {
  if (!o.Async) o.Async = [](std::function<void()>) {};
  return std::move(*Engine::New(std::move(o)));
}

TEST(EngineConfig, SaveValidatesAndAppliesAtOnce) {
  auto e = NewEngine();
  Expected<model::Config> cli = e->SaveConfig(Cfg("", "  CLI  "));
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->Name, "CLI");
  EXPECT_EQ(cli->Protocol, "icmp");
  EXPECT_EQ(cli->ID.size(), 13u);
  EXPECT_EQ(cli->TimeoutMs, 3000) << "normalised";

  struct Case {
    model::Config in;
    const char* code;
    std::string msg;
  };
  // Each row fails at a different check of SaveConfig. "cli" collides with the stored "CLI" by its
  // lower-case form, the blank name is empty once trimmed, and a to u is 21 letters, one too many.
  // "cmissing" passes the name and protocol checks and fails only at the ID lookup. Failed saves
  // store nothing, so "x" can be used twice.
  const Case cases[] = {
      {Cfg("", "cli"), "BAD_PARAMS", "a configuration named \"cli\" exists"},
      {Cfg("", " "), "BAD_PARAMS", "a configuration needs a name"},
      {Cfg("", "abcdefghijklmnopqrstu"), "BAD_PARAMS", "configuration names are at most 20 characters"},
      {Cfg("", "x", "sctp"), "BAD_PARAMS", "unknown protocol \"sctp\""},
      {Cfg("cmissing", "x"), "NOT_FOUND", "no configuration cmissing"},
  };
  for (const Case& c : cases) {
    Expected<model::Config> r = e->SaveConfig(c.in);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
    EXPECT_EQ(ErrorCode(r.error()), c.code);
  }
  // Twenty characters of a non-ASCII name are allowed.
  EXPECT_TRUE(e->SaveConfig(Cfg("", "ééééééééééééééééééé")));
  // Renaming itself to another case of its own name is fine.
  model::Config same = *cli;
  same.Name = "cli";
  EXPECT_TRUE(e->SaveConfig(same));

  auto t = e->AddTarget(AddParams{.Address = "192.0.2.1", .ConfigID = cli->ID});
  ASSERT_TRUE(t);
  // This copy still has the name "CLI", so saving it also undoes the rename to "cli" above; the
  // target list below therefore shows "CLI".
  model::Config changed = *cli;
  changed.MaxHops = 12;
  ASSERT_TRUE(e->SaveConfig(changed));
  // The peer reads the copy held by the running target, which proves that SaveConfig reached it
  // and not just the stored list.
  EXPECT_EQ(EngineTestPeer::Cfg(*e, t->ID).MaxHops, 12);
  EXPECT_EQ(e->Targets()[0].Config, "CLI");

  Expected<void> del_default = e->DeleteConfig("default");
  ASSERT_FALSE(del_default);
  EXPECT_EQ(del_default.error().message(), "the default configuration cannot be deleted");
  EXPECT_EQ(ErrorCode(del_default.error()), "FORBIDDEN");
  EXPECT_EQ(e->DeleteConfig("cnope").error().message(), "no configuration cnope");
  ASSERT_TRUE(e->DeleteConfig(cli->ID));
  EXPECT_EQ(e->Targets()[0].ConfigID, "default");
  // 30 is the default configuration's hop limit. Seeing it instead of 12 shows that the running
  // target switched configuration, not only its ConfigID.
  EXPECT_EQ(EngineTestPeer::Cfg(*e, t->ID).MaxHops, 30);
}

// The privileged service keeps off the system ports, for the metrics
// endpoint and the web view alike; the app's own child engine may use any
// port, as before.
TEST(EngineSettings, TheServiceRefusesSystemPortsForMetricsAndTheWebView) {
  // The member pointers let one table of cases run against both ports and their on/off switches.
  struct Setting {
    std::string on, key;
    int64_t fallback;
    int64_t model::Settings::*port;
    bool model::Settings::*enabled;
  } settings[] = {
      {"metrics", "metricsPort", 9649, &model::Settings::MetricsPort, &model::Settings::Metrics},
      {"web", "webPort", 9650, &model::Settings::WebPort, &model::Settings::Web},
  };
  for (const Setting& k : settings) {
    for (std::string mode : {"service", "child"}) {
      auto e = NewEngine(Options{.Mode = mode});
      struct Case {
        int64_t port;
        bool refused;  // in the service mode
        // The port expected after an accepted patch: 1024 and 65535 stay as given, while 0 and
        // 70000 are out of range and fall back to the default instead of being refused.
        int64_t stored;
      } cases[] = {
          {80, true, k.fallback},   {1, true, k.fallback},  {1023, true, k.fallback},
          {1024, false, 1024},      {65535, false, 65535},  {70000, false, k.fallback},
          {0, false, k.fallback},
      };
      // Doubled braces are literal braces to fmt, so this gives {"metricsPort": 9649}. Applying it
      // before each case makes the fallback the stored port, which a refused patch must leave in
      // place.
      const std::string reset = fmt::format(R"({{"{}": {}}})", k.key, k.fallback);
      for (const Case& c : cases) {
        SCOPED_TRACE(k.key + " " + mode + " " + std::to_string(c.port));
        ASSERT_TRUE(e->SetSettings(reset));
        // The switch and the port travel in one patch, so a refused port can be shown to have kept
        // the switch off too.
        Expected<model::Settings> s =
            e->SetSettings(fmt::format(R"({{"{}": true, "{}": {}}})", k.on, k.key, c.port));
        if (mode == "service" && c.refused) {
          ASSERT_FALSE(s);
          EXPECT_EQ(ErrorCode(s.error()), "BAD_PARAMS");
          EXPECT_EQ(s.error().message(), k.key + " " + std::to_string(c.port) +
                                             " is a system port; the service takes 1024 to 65535");
          EXPECT_EQ(e->Settings().*k.port, k.fallback) << "nothing of the patch is kept";
          EXPECT_FALSE(e->Settings().*k.enabled);
        } else {
          ASSERT_TRUE(s) << s.error().message();
          // The child engine stores a system port as given, so 80 stays 80 there; for the other
          // ports both modes end with the same value.
          EXPECT_EQ((*s).*k.port, mode == "child" && c.refused ? c.port : c.stored);
          EXPECT_TRUE((*s).*k.enabled);
        }
        // Switches the feature off again, so that the next case starts from "off" whatever the
        // order of the table.
        ASSERT_TRUE(e->SetSettings(fmt::format(R"({{"{}": false}})", k.on)));
      }
    }
  }
}

TEST(EngineSettings, PatchesAreLimitedAndGuardThePassword) {
  auto e = NewEngine();
  struct Case {
    const char* patch;
    int64_t maxPps;
    int64_t metricsPort;
  };
  // The rows build on each other: the second caps 500000 at 100000, and the later rows, which do
  // not mention maxPps, still expect that value. A zero rate becomes 200, and keepDays of -3
  // becomes 90.
  const Case limits[] = {
      {R"({"maxPps": 0})", 200, 9649},
      {R"({"maxPps": 500000})", 100000, 9649},
      {R"({"MetricsPort": 70000})", 100000, 9649},
      {R"({"metricsPort": 9100, "keepDays": -3})", 100000, 9100},
  };
  for (const Case& c : limits) {
    Expected<model::Settings> s = e->SetSettings(c.patch);
    ASSERT_TRUE(s) << c.patch;
    EXPECT_EQ(s->MaxPPS, c.maxPps) << c.patch;
    EXPECT_EQ(s->MetricsPort, c.metricsPort) << c.patch;
    EXPECT_EQ(s->KeepDays, 90);
  }
  Expected<model::Settings> bad = e->SetSettings(R"({"maxPps": "many"})");
  ASSERT_FALSE(bad);
  // rfind with position 0 is a prefix test; the rest of the message comes from the JSON decoder
  // and is not pinned down.
  EXPECT_EQ(bad.error().message().rfind("invalid settings: ", 0), 0u);

  ASSERT_TRUE(e->SetSettings(R"({"smtp": {"host": "mail.example", "user": "me", "password": "secret"}})"));
  // The mask is eight asterisks for a six-letter password, so its length tells nothing about the
  // real one.
  EXPECT_EQ(e->Settings().Smtp.Password, "********");
  const char* guard = "enter the mail server password again when changing the server, port, user or encryption";
  struct Guard {
    const char* patch;
    bool ok;
  };
  // The second row is no change of server, as case and outer spaces are ignored. In the fourth the
  // mask counts as no password, so switching tls is refused. The sender address is not guarded,
  // and the last row moves to a new host because it brings its own password.
  const Guard guards[] = {
      {R"({"smtp": {"host": "other.example"}})", false},
      {R"({"smtp": {"host": " MAIL.example "}})", true},
      {R"({"smtp": {"port": 465}})", false},
      {R"({"smtp": {"tls": true, "password": "********"}})", false},
      {R"({"smtp": {"from": "me@example"}})", true},
      {R"({"smtp": {"host": "other.example", "password": "new"}})", true},
  };
  for (const Guard& g : guards) {
    model::Settings before = e->Settings();
    Expected<model::Settings> r = e->SetSettings(g.patch);
    EXPECT_EQ(r.has_value(), g.ok) << g.patch;
    if (!r) {
      EXPECT_EQ(r.error().message(), guard);
      EXPECT_EQ(e->Settings(), before) << "a failed change changes nothing";
    } else {
      EXPECT_EQ(r->Smtp.Password, "********");
    }
  }
  EXPECT_EQ(e->Settings().Smtp.Host, "other.example");
}

// The host learns of every change that was stored, and of no refused one.
TEST(EngineSettings, StoredChangesAreAnnouncedToTheHost) {
  // The hook captures this counter by reference, so it is declared before the engine and outlives
  // it.
  int announced = 0;
  Options o;
  o.SettingsChanged = [&] { ++announced; };
  auto e = NewEngine(std::move(o));
  ASSERT_TRUE(e->SetSettings(R"({"metrics": true})"));
  EXPECT_EQ(announced, 1);
  EXPECT_FALSE(e->SetSettings(R"({"maxPps": "many"})"));
  EXPECT_EQ(announced, 1);
  ASSERT_TRUE(e->SetSettings(R"({"webPort": 9700})"));
  EXPECT_EQ(announced, 2);
}

// Keys match in either case, but only a non-empty string other than the mask counts as a password.
// Null, a number or broken JSON gives false rather than an error, so SetSettings keeps its guard
// up in those cases.
TEST(EngineSettings, PasswordPatchDetection) {
  EXPECT_TRUE(patchSetsSMTPPassword(R"({"smtp": {"password": "x"}})"));
  EXPECT_TRUE(patchSetsSMTPPassword(R"({"SMTP": {"Password": "x"}})"));
  EXPECT_FALSE(patchSetsSMTPPassword(R"({"smtp": {"password": "********"}})"));
  EXPECT_FALSE(patchSetsSMTPPassword(R"({"smtp": {"password": ""}})"));
  EXPECT_FALSE(patchSetsSMTPPassword(R"({"smtp": {"password": 5}})"));
  EXPECT_FALSE(patchSetsSMTPPassword(R"({"smtp": null})"));
  EXPECT_FALSE(patchSetsSMTPPassword("not json"));
}

TEST(EngineComments, AddListRemove) {
  auto e = NewEngine();
  auto t = e->AddTarget(AddParams{.Address = "192.0.2.1"});
  ASSERT_TRUE(t);
  WallTime t1 = WallTime(std::chrono::seconds(100));
  WallTime t2 = WallTime(std::chrono::seconds(200));
  EXPECT_EQ(e->AddComment(t->ID, t1, "  \n ").error().message(), "the comment is empty");
  EXPECT_EQ(e->AddComment("tnope", t1, "x").error().message(), "no target tnope");
  // The later comment is added first, so the order checked below must come from sorting and not
  // from insertion. Its 5000 characters are cut to 4000.
  auto late = e->AddComment(t->ID, t2, std::string(5000, 'x'));
  auto early = e->AddComment(t->ID, t1, " first ");
  ASSERT_TRUE(late && early);
  EXPECT_EQ(late->Text.size(), 4000u);
  EXPECT_EQ(early->Text, "first");
  EXPECT_FALSE(early->Auto);
  auto all = e->Comments(t->ID, {}, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, early->ID) << "sorted by time";
  // An empty time leaves that end of the range open. From one second past t1 only the late comment
  // remains; up to t2 only the early one does, as the end is exclusive.
  EXPECT_EQ(e->Comments(t->ID, t1 + std::chrono::seconds(1), {})->size(), 1u);
  EXPECT_EQ(e->Comments(t->ID, {}, t2)->size(), 1u);
  ASSERT_TRUE(e->RemoveComment(early->ID));
  EXPECT_EQ(e->RemoveComment(early->ID).error().message(), "no comment " + early->ID);
}

TEST(EngineInterfaces, InjectedListAndSystemList) {
  Options o;
  o.Interfaces = [] {
    model::Interface en9;
    en9.Name = "en9";
    return Expected<std::vector<model::Interface>>(std::vector<model::Interface>{en9});
  };
  auto e = NewEngine(o);
  ASSERT_TRUE(e->InterfacesList());
  EXPECT_EQ(e->InterfacesList()->at(0).Name, "en9");

  // This engine has no injected list and reads the real machine, so the checks hold for whatever
  // interfaces it has, including none.
  auto sys = NewEngine();
  Expected<std::vector<model::Interface>> list = sys->InterfacesList();
  ASSERT_TRUE(list);
  for (const model::Interface& i : *list) {
    EXPECT_NE(i.Name, "lo");
    ASSERT_TRUE(i.Addresses);
    EXPECT_FALSE(i.Addresses->empty());
  }
  if (!list->empty()) {
    // Marking the last interface as the default one makes its move to the front visible when there
    // are several.
    std::string last = list->back().Name;
    sys->SetNetwork(last, "10.66.0.1", "wifi", false);
    auto marked = sys->InterfacesList();
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->front().Name, last);
    EXPECT_TRUE(marked->front().Default);
    EXPECT_TRUE(marked->front().WiFi);
    EXPECT_EQ(marked->front().Gateway, "10.66.0.1");
  }
}

TEST(Overlay, MergesTopLevelKeysWithoutRegardToCase) {
  model::Config c = model::DefaultConfig();
  Expected<model::Config> r = overlayJSON(c, R"({"Name": "Renamed", "maxHops": 9})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "Renamed");
  EXPECT_EQ(r->MaxHops, 9);
  EXPECT_EQ(r->Protocol, c.Protocol);
  EXPECT_EQ(*overlayJSON(c, ""), c);
  EXPECT_EQ(*overlayJSON(c, "null"), c);
  // An array, a bare number, cut-off JSON and a value of the wrong type must all fail with the
  // same prefix and code.
  for (const char* patch : {"[1]", "3", "{", R"({"maxHops": "x"})"}) {
    Expected<model::Config> b = overlayJSON(c, patch);
    ASSERT_FALSE(b) << patch;
    EXPECT_EQ(b.error().message().rfind("invalid parameters: ", 0), 0u) << b.error().message();
    EXPECT_EQ(ErrorCode(b.error()), "BAD_PARAMS");
  }
  // A nested object replaces the whole nested value.
  model::Settings s = model::DefaultSettings();
  s.Smtp.Host = "mail.example";
  Expected<model::Settings> ns = overlayJSON(s, R"({"smtp": {"user": "me"}})");
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->Smtp.User, "me");
  // The host is gone because the patch's smtp object names only the user. SetSettings behaves
  // differently: it merges inside smtp.
  EXPECT_EQ(ns->Smtp.Host, "");
  model::Target t;
  // Blank text counts as nothing to decode: the call succeeds and the target keeps its defaults.
  EXPECT_TRUE(jsonUnmarshalStrict("  ", t));
  EXPECT_EQ(t, model::Target{});
}

}  // namespace
}  // namespace tarnd::core
