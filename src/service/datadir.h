// The data folder of each run mode.
//
// Child mode: $ROZO_DATA when not empty; otherwise the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share) joined with "Tarnlight/engine";
// when no home can be found, $TMPDIR (or /tmp) stands in for it.
// Service mode: /var/lib/<service label>.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/app.h"

namespace tarnd::service {

// The environment variable that overrides the child mode's data folder.
inline constexpr std::string_view kDataEnv = "ROZO_DATA";
// The service label every service path derives from.
inline constexpr std::string_view kServiceLabel = "com.vexmoor.rozo";

// Where the folder rules look things up; tests replace both.
struct DataDirEnv {
  // The variable's value; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // The home folder from the user database; nullopt when unknown.
  std::function<std::optional<std::string>()> user_home;
};

// The process's own environment and user database.
DataDirEnv ProcessDataDirEnv();

// The data folder for `mode` (not created here).
std::string DataDir(engine::Mode mode);
std::string DataDir(engine::Mode mode, const DataDirEnv& env);

}  // namespace tarnd::service
