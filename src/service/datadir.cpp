/*
 * Picks the data folder as a path only, reading the environment and user database through the two
 * functions of DataDirEnv. The one-argument DataDir passes in the process's real lookups; the
 * other makes the choice, taking the first candidate that counts.
 */
#include "service/datadir.h"

#include "svc/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnd::service {
namespace {

// Keeps one slash between the parts: "/x/data/" and "Tarnlight" give "/x/data/Tarnlight", and a
// base of "/" is not stripped to nothing.
std::string Join(std::string base, std::string_view rest) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base.back() != '/') base += '/';
  base += rest;
  return base;
}

// Non-empty and absolute: a relative XDG folder or HOME would move with the
// working directory, so it does not count.
bool Usable(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}

}  // namespace

DataDirEnv ProcessDataDirEnv() {
  DataDirEnv env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.user_home = []() -> std::optional<std::string> {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with `found` null, so both are checked.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir) {
      return std::nullopt;
    }
    // Copied because pw_dir points into `buf`, which ends with this call.
    return std::string(found->pw_dir);
  };
  return env;
}

std::string DataDir(engine::Mode mode) { return DataDir(mode, ProcessDataDirEnv()); }

std::string DataDir(engine::Mode mode, const DataDirEnv& env) {
  if (mode == engine::Mode::kService) return svc::PathsFor(kServiceLabel, svc::RootFromEnv()).data;
  if (auto v = env.getenv(kDataEnv); v && !v->empty()) return *v;
  std::string base;
  if (auto xdg = env.getenv("XDG_DATA_HOME"); Usable(xdg)) {
    base = *xdg;
  } else if (auto home = env.getenv("HOME"); Usable(home)) {
    base = Join(*home, ".local/share");
  } else if (auto pw = env.user_home(); Usable(pw)) {
    base = Join(*pw, ".local/share");
  } else {
    auto tmp = env.getenv("TMPDIR");
    base = tmp && !tmp->empty() ? *tmp : "/tmp";
  }
  return Join(Join(base, "Tarnlight"), "engine");
}

}  // namespace tarnd::service
