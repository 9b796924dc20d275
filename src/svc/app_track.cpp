/*
 * Keeps a small JSON record of where the app is installed and decides from it when the app has
 * been gone long enough to retire. AppTracker loads the record, AppPresence judges each known
 * place against the file system, NextAppRecord turns that verdict and the clock into a new record,
 * and the record is stored again if it changed. Doubt resolves to "unknown", which neither starts
 * nor ends a missing period. The tracker's public steps each hold one process-wide mutex from load
 * to store, so updates within the process do not overwrite each other.
 */
#include "svc/app_track.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "svc/safe_fs.h"

namespace tarnd::svc {
namespace {

using Json = nlohmann::ordered_json;

// One mutex for the whole process, shared by trackers even when their paths differ. It is not
// recursive: RecordApp, NoteApp and CheckApp must not call one another. Load and Store do not take
// it themselves.
std::mutex& RecordMutex() {
  static std::mutex mu;
  return mu;
}

// Follows symbolic links and reports failure as the errno value, which Absent later interprets.
// The mode keeps only the permission bits; the file type survives as the `dir` flag.
class RealFsView final : public FsView {
 public:
  std::expected<FileInfo, int> Stat(const std::string& path) const override {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return FileInfo{static_cast<uint64_t>(st.st_dev), st.st_uid, st.st_gid,
                    static_cast<mode_t>(st.st_mode & 07777), S_ISDIR(st.st_mode)};
  }
};

// Only these two errors prove that nothing is there. Others, such as a refused permission, leave
// the question open.
bool Absent(int err) { return err == ENOENT || err == ENOTDIR; }

// "/a/b" gives "/a"; "/a" and "/" give "/", so a climb by repeated calls ends at the root.
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// A check of the text alone: the path must be absolute, with no trailing slash and no empty, "."
// or ".." element. For "/a//b" the second element is empty, so it is refused.
bool Clean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    std::string_view elem = p.substr(pos, next - pos);
    if (elem.empty() || elem == "." || elem == "..") return false;
    pos = next + 1;
  }
  return true;
}

// The character after the prefix must be a slash, so "/mnt/app2" is not inside "/mnt/app".
bool Inside(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

Json PlaceJson(const AppPlace& p) {
  Json j;
  j["path"] = p.path;
  if (!p.mount.empty()) j["mount"] = p.mount;
  return j;
}

// Answers "missing" only when the recorded volume is still mounted, the path is absent and the
// user check below rules out a move. `user` is filled on first need and reused, so a check of
// several places looks the owner up once, failures included.
Presence PlacePresence(const AppPlace& place, const AppWorld& w,
                       std::optional<Expected<AppUser>>& user) {
  const FsView& fs = *w.fs;
  if (!UsableAppPath(place.path)) return Presence::kUnknown;
  auto self = fs.Stat(place.path);
  if (self) return Presence::kPresent;
  if (!Absent(self.error()) || place.mount.empty()) return Presence::kUnknown;
  // Climbs to the nearest ancestor that exists. For "/mnt/v/x/App" with "x" gone too, that is
  // "/mnt/v".
  std::string near = ParentOf(place.path);
  std::expected<FileInfo, int> info;
  for (;;) {
    info = fs.Stat(near);
    if (info) break;
    if (!Absent(info.error()) || near == "/") return Presence::kUnknown;
    near = ParentOf(near);
  }
  // An unmounted volume must not look like a deleted app. If "/mnt/v" is left as an empty mount
  // point, it lies on its parent's device, MountOf returns a higher folder and the answer is
  // "unknown".
  if (!info->dir || !Inside(near, place.mount)) return Presence::kUnknown;
  auto mount = MountOf(near, fs);
  if (!mount || *mount != place.mount) return Presence::kUnknown;
  // The volume is there and the app is not: was it deleted, or could its own
  // user have moved it away?
  if (!user) {
    auto owner = fs.Stat(w.token_path);
    if (!owner) {
      user = Fail(fmt::format("the token's owner: {}", std::strerror(owner.error())));
    } else {
      user = w.user(owner->uid);
    }
  }
  if (!*user) return Presence::kUnknown;
  const AppUser& u = **user;
  if (u.admin) return Presence::kMissing;
  if (u.uid == 0) return Presence::kUnknown;
  mode_t bits;
  // Just one permission class applies, as in the kernel: owner, else group, else others, even if a
  // later class would allow more.
  if (info->uid == u.uid) {
    bits = (info->mode >> 6) & 7;
  } else if (std::find(u.gids.begin(), u.gids.end(), info->gid) != u.gids.end()) {
    bits = (info->mode >> 3) & 7;
  } else {
    bits = info->mode & 7;
  }
  // Moving an entry out of a folder needs write and search on it. With mode 0755 and a user who is
  // neither owner nor in the group, the bits are 5: no write, so the app counts as missing. With
  // 0775 and a matching group they are 7, and the answer stays "unknown".
  bool can_write_and_search = (bits & 2) && (bits & 1);
  return can_write_and_search ? Presence::kUnknown : Presence::kMissing;
}

}  // namespace

const FsView& RealFs() {
  static const RealFsView fs;
  return fs;
}

Expected<AppUser> LookupUser(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in `pw` point into this buffer, so it must outlive the getgrouplist call that uses
  // the name.
  std::vector<char> buf(16384);
  // A user who does not exist is no error to getpwuid_r: it returns 0 and leaves `found` null,
  // hence both tests.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Fail(fmt::format("user {}: not in the user database", uid));
  AppUser u;
  u.uid = uid;
  int n = 64;
  std::vector<gid_t> gids(n);
  while (getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &n) < 0) gids.resize(n);
  // `n` now holds the number of groups written. Without the trim, the unused zero entries would
  // read as membership of group 0.
  gids.resize(n);
  u.gids = gids;
  u.admin = uid == 0;
  for (gid_t g : gids) {
    struct group gr {};
    struct group* gf = nullptr;
    std::vector<char> gbuf(16384);
    // A group without a name is skipped for the admin test only; its id stays in `gids` and still
    // counts for folder permissions.
    if (getgrgid_r(g, &gr, gbuf.data(), gbuf.size(), &gf) != 0 || !gf) continue;
    std::string_view name = gf->gr_name;
    if (name == "sudo" || name == "wheel" || name == "admin") u.admin = true;
  }
  if (u.gids.empty()) return Fail(fmt::format("user {}: no groups", uid));
  return u;
}

bool UsableAppPath(std::string_view p) {
  if (p.empty() || p.size() > 4096 || p == "/" || !Clean(p)) return false;
  // The markers match anywhere in the path. The first must be a whole element; the other two need
  // only begin one, so "/tmp/.mount_x/app" is refused.
  for (std::string_view bad : {"/AppTranslocation/", "/.mount_", "/vx-elevate-"}) {
    if (p.find(bad) != std::string_view::npos) return false;
  }
  return true;
}

// Looser than UsableAppPath: "/" and the marker paths are accepted here.
bool UsableStatePath(std::string_view p) {
  return !p.empty() && p.size() <= 4096 && Clean(p) && p.find('\0') == std::string_view::npos;
}

// The first bundle match wins, so a nested bundle yields the outermost one:
// "/A/X.app/Contents/MacOS/e" gives "/A/X.app". Otherwise the last "/resources/bin/" is cut off,
// so "/opt/x/resources/bin/e" gives "/opt/x". With neither, `app` stays empty and fails the final
// check.
std::string AppFromEngine(std::string_view e) {
  std::string app;
  if (auto at = e.find(".app/Contents/"); at != std::string_view::npos && at > 0) {
    app = std::string(e.substr(0, at + 4));
  } else if (auto rb = e.rfind("/resources/bin/"); rb != std::string_view::npos && rb > 0) {
    app = std::string(e.substr(0, rb));
  }
  return UsableAppPath(app) ? app : "";
}

// Empty and zero fields are left out; DecodeAppRecord reads an absent field back as the same empty
// or zero value.
std::string EncodeAppRecord(const AppRecord& r) {
  Json j;
  j["path"] = r.place.path;
  if (!r.place.mount.empty()) j["mount"] = r.place.mount;
  if (!r.seen.empty()) {
    Json seen = Json::array();
    for (const auto& s : r.seen) seen.push_back(PlaceJson(s));
    j["seen"] = seen;
  }
  if (!r.proxy_state.empty()) j["proxyState"] = r.proxy_state;
  if (r.missing_since != 0) j["missingSince"] = r.missing_since;
  if (r.retry_at != 0) j["retryAt"] = r.retry_at;
  return j.dump() + "\n";
}

// Refuses the record only when the text is not a JSON object or the main path is unusable. A field
// of the wrong type reads as empty or zero, and a bad "seen" entry is dropped by itself.
std::optional<AppRecord> DecodeAppRecord(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto str = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const Json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  AppRecord r;
  r.place = {str(j, "path"), str(j, "mount")};
  if (!UsableAppPath(r.place.path)) return std::nullopt;
  if (auto it = j.find("seen"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (!s.is_object()) continue;
      AppPlace p{str(s, "path"), str(s, "mount")};
      if (UsableAppPath(p.path)) r.seen.push_back(p);
    }
  }
  r.proxy_state = str(j, "proxyState");
  if (!UsableStatePath(r.proxy_state)) r.proxy_state.clear();
  r.missing_since = num(j, "missingSince");
  r.retry_at = num(j, "retryAt");
  return r;
}

// Climbs while the parent is on the same device and returns the last folder reached. If "/mnt" and
// "/mnt/v" differ in device, "/mnt/v/x" gives "/mnt/v". The path itself must exist.
Expected<std::string> MountOf(const std::string& path, const FsView& fs) {
  auto st = fs.Stat(path);
  if (!st) return Fail(fmt::format("stat {}: {}", path, std::strerror(st.error())));
  std::string cur = path;
  while (cur != "/") {
    std::string parent = ParentOf(cur);
    auto pst = fs.Stat(parent);
    if (!pst) return Fail(fmt::format("stat {}: {}", parent, std::strerror(pst.error())));
    if (pst->dev != st->dev) break;
    cur = parent;
  }
  return cur;
}

// Starts from the parent, so `path` need not exist. If the mount cannot be found it is left empty,
// and PlacePresence will then never call this place missing.
AppPlace PlaceAt(const std::string& path, const FsView& fs) {
  auto mount = MountOf(ParentOf(path), fs);
  return {path, mount ? *mount : ""};
}

// A single present place settles it at once; "missing" needs every place to be missing, so one
// unknown place is enough to hold it back.
Presence AppPresence(const AppRecord& r, const AppWorld& world) {
  std::optional<Expected<AppUser>> user;
  bool all_missing = true;
  std::vector<const AppPlace*> places{&r.place};
  for (const auto& s : r.seen) places.push_back(&s);
  for (const AppPlace* p : places) {
    Presence pr = PlacePresence(*p, world, user);
    if (pr == Presence::kPresent) return pr;
    if (pr != Presence::kMissing) all_missing = false;
  }
  return all_missing ? Presence::kMissing : Presence::kUnknown;
}

// Works on values alone and stores nothing. An unknown presence returns the record unchanged with
// no retirement, so a missing period already begun keeps its start time.
AppDecision NextAppRecord(const AppRecord& r, int64_t now_ms, Presence presence) {
  AppDecision d{false, r};
  if (presence == Presence::kPresent) {
    d.record.missing_since = 0;
    d.record.retry_at = 0;
  } else if (presence == Presence::kMissing) {
    // A start time in the future means the clock was set back, so the period begins again from
    // now.
    if (d.record.missing_since == 0 || d.record.missing_since > now_ms)
      d.record.missing_since = now_ms;
    const int64_t grace = std::chrono::duration_cast<std::chrono::milliseconds>(kRetireGrace).count();
    const int64_t hour = 3600 * 1000;
    // A retry time more than an hour ahead is ignored, so a clock change cannot block retirement
    // for long. With now at 1,000,000 ms, a retry at 1,600,000 still blocks, while one at
    // 5,000,000 is 4,000,000 ms away, over the 3,600,000 limit, and does not.
    bool retry_ok = d.record.retry_at == 0 || now_ms >= d.record.retry_at ||
                    d.record.retry_at - now_ms > hour;
    d.retire = now_ms - d.record.missing_since >= grace && retry_ok;
  }
  return d;
}

AppTracker::AppTracker(std::string record_path, AppWorld world)
    : path_(std::move(record_path)), world_(std::move(world)) {}

// A file that is absent, unreadable, a symbolic link or not a usable record gives the same empty
// result, so callers cannot tell these cases apart.
std::optional<AppRecord> AppTracker::Load() const {
  int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < (1 << 20) && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  close(fd);
  return DecodeAppRecord(text);
}

Expected<void> AppTracker::Store(const AppRecord& r) {
  if (auto made = MakeDirs(ParentOf(path_), 0755); !made) return made;
  return WriteFileSafely(path_, 0644, geteuid(), getegid(), EncodeAppRecord(r));
}

// Returns true when a record is in place and false when an unusable path caused the old one to be
// removed.
Expected<bool> AppTracker::RecordApp(const std::string& app_path) {
  std::lock_guard lock(RecordMutex());
  if (!UsableAppPath(app_path)) {
    if (auto r = RemoveEntry(path_); !r) return Fail(r.error());
    return false;
  }
  AppRecord r;
  r.place = PlaceAt(app_path, *world_.fs);
  // The new record holds only the place, so a stored one with seen places, a proxy state or a
  // missing time compares unequal and is replaced, losing them.
  if (Load() == r) return true;
  if (auto s = Store(r); !s) return Fail(s.error());
  return true;
}

// Updates an existing record but never creates one; without a record it succeeds and does nothing.
Expected<void> AppTracker::NoteApp(const std::string& app_path, const std::string& proxy_state) {
  std::lock_guard lock(RecordMutex());
  auto stored = Load();
  if (!stored) return {};
  AppRecord r = *stored;
  r.missing_since = 0;
  r.retry_at = 0;
  if (UsableAppPath(app_path) && app_path != r.place.path && world_.fs->Stat(app_path)) {
    // An entry for the same path is removed and added again at the end, which refreshes its mount
    // and keeps the list ordered from oldest to newest. The trim below then drops from the front.
    std::erase_if(r.seen, [&](const AppPlace& p) { return p.path == app_path; });
    r.seen.push_back(PlaceAt(app_path, *world_.fs));
    if (r.seen.size() > kMaxSeen) r.seen.erase(r.seen.begin(), r.seen.end() - kMaxSeen);
  }
  if (UsableStatePath(proxy_state)) r.proxy_state = proxy_state;
  if (r == *stored) return {};
  return Store(r);
}

// A connected app counts as present without touching its places. If the store fails, `retire` and
// `record` still carry the decision, but the next check starts from the old file, so a missing
// time set here is lost.
AppTracker::Check AppTracker::CheckApp(int64_t now_ms, bool connected) {
  std::lock_guard lock(RecordMutex());
  Check c;
  auto stored = Load();
  if (!stored) return c;
  Presence p = connected ? Presence::kPresent : AppPresence(*stored, world_);
  AppDecision d = NextAppRecord(*stored, now_ms, p);
  c.retire = d.retire;
  c.record = d.record;
  if (!(d.record == *stored)) {
    if (auto s = Store(d.record); !s) c.err = s.error();
  }
  return c;
}

}  // namespace tarnd::svc
