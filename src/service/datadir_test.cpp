/*
 * Both run modes are checked against made-up variables and home folders, so the results do not
 * depend on the machine or the user running the tests.
 */
#include "service/datadir.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnd::service {
namespace {

// The lambdas hold copies, so the returned lookups stay valid after the arguments are gone.
DataDirEnv FakeEnv(std::map<std::string, std::string> vars, std::optional<std::string> home) {
  DataDirEnv env;
  env.getenv = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.user_home = [home] { return home; };
  return env;
}

TEST(DataDir, ChildModeOrderOfChoices) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> pw_home;
    std::string want;
  } cases[] = {
      // The override is used unchanged, even when relative.
      {{{"ROZO_DATA", "rel/data"}, {"HOME", "/home/a"}}, "/home/a", "rel/data"},
      {{{"ROZO_DATA", ""}, {"XDG_DATA_HOME", "/x/data/"}, {"HOME", "/home/a"}}, "/home/a",
       "/x/data/Tarnlight/engine"},
      // A relative XDG folder does not count.
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}}, "/home/b",
       "/home/a/.local/share/Tarnlight/engine"},
      {{{"HOME", ""}}, "/home/b", "/home/b/.local/share/Tarnlight/engine"},
      {{{"TMPDIR", "/var/tmp"}}, std::nullopt, "/var/tmp/Tarnlight/engine"},
      {{}, std::nullopt, "/tmp/Tarnlight/engine"},
  };
  // An empty value counts as unset in these rows: an empty ROZO_DATA falls through to the XDG
  // folder, and an empty HOME to the user database.
  for (const auto& c : cases) {
    EXPECT_EQ(DataDir(engine::Mode::kChild, FakeEnv(c.vars, c.pw_home)), c.want) << c.want;
  }
}

TEST(DataDir, ServiceModeIgnoresTheEnvironment) {
  // The same override that decides in child mode is set here and must have no effect.
  EXPECT_EQ(DataDir(engine::Mode::kService, FakeEnv({{"ROZO_DATA", "/elsewhere"}}, "/root")),
            "/var/lib/com.vexmoor.rozo");
}

}  // namespace
}  // namespace tarnd::service
