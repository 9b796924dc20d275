// App tracking: the service follows the app that installed it and retires
// once the app has been gone for the grace period.
//
// The app record (app.json in the data folder) holds where the app lives,
// other places it reported from, and since when it is missing. Presence is
// judged through an injected file-system view, so that an unplugged disk (a
// vanished mount under /media or /mnt), a moved app or a temporarily mounted
// copy count as "unknown", never as "missing". Only a deletion the app's user
// could not have made by themselves (an administrator, or a folder they
// cannot write) counts as missing. Pure parts are free functions; AppTracker
// adds the record file, its operations serialized by one process-wide mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnd::svc {

// How long the app must be missing before the service removes itself.
inline constexpr std::chrono::hours kRetireGrace{72};

struct FileInfo {
  uint64_t dev = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits
  bool dir = false;
};

// What presence checks read of the file system. Stat follows links; the
// error is an errno value (ENOENT and ENOTDIR mean absent).
class FsView {
 public:
  virtual ~FsView() = default;
  virtual std::expected<FileInfo, int> Stat(const std::string& path) const = 0;
};

// The machine's own file system.
const FsView& RealFs();

struct AppUser {
  uid_t uid = 0;
  std::vector<gid_t> gids;
  bool admin = false;  // uid 0, or a member of sudo, wheel or admin
};
using UserLookup = std::function<Expected<AppUser>(uid_t)>;

// The user's groups from the group database; admin from membership of the
// groups sudo, wheel or admin.
Expected<AppUser> LookupUser(uid_t uid);

struct AppPlace {
  std::string path;
  std::string mount;  // mount point of the folder that held the app; may be empty
  bool operator==(const AppPlace&) const = default;
};

struct AppRecord {
  AppPlace place;
  std::vector<AppPlace> seen;  // other places, oldest first, at most 4
  std::string proxy_state;
  int64_t missing_since = 0;  // Unix ms; 0 = not missing
  int64_t retry_at = 0;       // Unix ms before which it does not retire; 0 = none
  bool operator==(const AppRecord&) const = default;
};

inline constexpr size_t kMaxSeen = 4;

// One line of JSON and a newline.
std::string EncodeAppRecord(const AppRecord& r);
// nullopt when the text is not a record or its path is not usable; unusable
// "seen" entries and state paths are dropped.
std::optional<AppRecord> DecodeAppRecord(std::string_view text);

// Absolute, clean, not "/", at most 4096 bytes, and not a translocated or
// temporarily mounted copy.
bool UsableAppPath(std::string_view path);
bool UsableStatePath(std::string_view path);
// The app that contains an engine at `engine_path`, or "".
std::string AppFromEngine(std::string_view engine_path);

enum class Presence { kPresent, kMissing, kUnknown };

// The world a presence check looks at.
struct AppWorld {
  const FsView* fs = nullptr;
  UserLookup user;
  std::string token_path;  // its owner is the app's user
};

// The mount point holding `path`: walk up while the parent is on the same
// device.
Expected<std::string> MountOf(const std::string& path, const FsView& fs);
AppPlace PlaceAt(const std::string& path, const FsView& fs);
Presence AppPresence(const AppRecord& r, const AppWorld& world);

struct AppDecision {
  bool retire = false;
  AppRecord record;
};
// The next record for a check at `now_ms` that found `presence`.
AppDecision NextAppRecord(const AppRecord& r, int64_t now_ms, Presence presence);

class AppTracker {
 public:
  AppTracker(std::string record_path, AppWorld world);

  // Install: records `app_path` afresh (false and the record removed when
  // the path is not usable).
  [[nodiscard]] Expected<bool> RecordApp(const std::string& app_path);
  // A report from the running app.
  [[nodiscard]] Expected<void> NoteApp(const std::string& app_path, const std::string& proxy_state);
  // The periodic check: whether to retire now and the record; a write
  // failure comes with the decision.
  struct Check {
    bool retire = false;
    std::optional<AppRecord> record;
    std::optional<Error> err;
  };
  Check CheckApp(int64_t now_ms, bool connected);

  std::optional<AppRecord> Load() const;

 private:
  Expected<void> Store(const AppRecord& r);

  std::string path_;
  AppWorld world_;
};

}  // namespace tarnd::svc
