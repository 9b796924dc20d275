// App tracking over a fake file system: the presence table (deleted, moved,
// on an unplugged disk, an unmounted folder, a user who could move it), the
// retirement decisions over time (grace, a clock set back, a postponement),
// and the record file kept by AppTracker.
#include "svc/app_track.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace tarnd::svc {
namespace {

namespace fs = std::filesystem;

// World gives this uid the token file, so presence checks take alice as the app's user.
constexpr uid_t kAlice = 1000;
// Milliseconds, because the record's times and the now_ms argument are Unix milliseconds.
constexpr int64_t kHour = 3600 * 1000;

// Looks paths up by their exact string: nothing is normalised and parents are not implied. A test
// has to add every folder the code under test may walk through, and removing an entry does not
// touch those below it.
class FakeFs final : public FsView {
 public:
  std::map<std::string, FileInfo> entries;
  // Replaces an existing entry, which lets a test remount a folder by giving it another device
  // number or hand it to another owner.
  void Dir(const std::string& p, uint64_t dev, uid_t uid = 0, mode_t mode = 0755) {
    // A user's folder gets a group with the same number as the uid, matching the single group that
    // the tests' lookups return for that user; root's folders get group 0.
    entries[p] = {dev, uid, uid == 0 ? 0u : uid, mode, true};
  }
  void File(const std::string& p, uint64_t dev, uid_t uid = 0) {
    entries[p] = {dev, uid, 0, 0644, false};
  }
  std::expected<FileInfo, int> Stat(const std::string& p) const override {
    auto it = entries.find(p);
    // ENOENT is one of the two errors that mean absent; another errno would not stand for a
    // deleted path.
    if (it == entries.end()) return std::unexpected(ENOENT);
    return it->second;
  }
};

// The machine: / on device 1, /opt root's, alice's home, an unplugged
// stick's mount folder gone from /media/alice, an empty /mnt/disk.
FakeFs World() {
  // Returned by value, so each test or table case can change its own copy.
  FakeFs fs;
  fs.Dir("/", 1);
  fs.Dir("/opt", 1);
  fs.Dir("/home", 1);
  fs.Dir("/home/alice", 1, kAlice, 0700);
  // Owned and writable by alice, so an app that vanishes from here may have been removed by
  // herself and stays unknown.
  fs.Dir("/home/alice/Apps", 1, kAlice, 0755);
  fs.Dir("/media", 1);
  fs.Dir("/media/alice", 1);
  fs.Dir("/mnt", 1);
  // Same device as its parents, so walking up from here ends at "/" and not at "/mnt/disk". A
  // record that names /mnt/disk as its mount therefore describes a disk that is no longer mounted,
  // until a case puts the folder on device 3.
  fs.Dir("/mnt/disk", 1);
  fs.Dir("/var/lib/svc", 1);
  // Only the owner of this file matters to the checks; its uid is what gets passed to the user
  // lookup.
  fs.File("/var/lib/svc/token", 1, kAlice);
  return fs;
}

// Each row pairs a recorded app with one change to the machine. The rows for /opt/Tarnlight and
// /home/alice/Apps/Tarnlight differ only in who could have deleted the app, which decides between
// missing and unknown.
TEST(AppTrack, PresenceTable) {
  struct Case {
    const char* name;
    AppRecord record;
    std::function<void(FakeFs&)> change;  // after the record was made
    bool admin;
    bool lookup_fails;
    Presence want;
  } cases[] = {
      {"there", {{"/opt/Tarnlight", "/"}}, [](FakeFs& f) { f.Dir("/opt/Tarnlight", 1); }, false,
       false, Presence::kPresent},
      {"deleted from a folder the user cannot write", {{"/opt/Tarnlight", "/"}}, nullptr, false,
       false, Presence::kMissing},
      {"deleted from the user's own folder", {{"/home/alice/Apps/Tarnlight", "/"}}, nullptr, false,
       false, Presence::kUnknown},
      {"deleted by an administrator", {{"/home/alice/Apps/Tarnlight", "/"}}, nullptr, true, false,
       Presence::kMissing},
      {"on an unplugged stick", {{"/media/alice/STICK/Tarnlight", "/media/alice/STICK"}}, nullptr,
       true, false, Presence::kUnknown},
      {"on a disk no longer mounted at /mnt/disk", {{"/mnt/disk/Tarnlight", "/mnt/disk"}}, nullptr,
       true, false, Presence::kUnknown},
      {"on a mounted disk, deleted", {{"/mnt/disk/Tarnlight", "/mnt/disk"}},
       [](FakeFs& f) { f.Dir("/mnt/disk", 3); }, true, false, Presence::kMissing},
      {"moved: the place it reported from has it",
       {{"/opt/Tarnlight", "/"}, {{"/home/alice/Apps/Tarnlight", "/"}}},
       [](FakeFs& f) { f.Dir("/home/alice/Apps/Tarnlight", 1); }, false, false,
       Presence::kPresent},
      {"moved away and old place gone everywhere",
       {{"/opt/Tarnlight", "/"}, {{"/opt/Other", "/"}}}, nullptr, false, false,
       Presence::kMissing},
      {"no mount recorded", {{"/opt/Tarnlight", ""}}, nullptr, true, false, Presence::kUnknown},
      {"the user cannot be looked up", {{"/opt/Tarnlight", "/"}}, nullptr, false, true,
       Presence::kUnknown},
      {"a temporarily mounted copy", {{"/tmp/.mount_Tarn1/Tarnlight", "/"}}, nullptr, true, false,
       Presence::kUnknown},
  };
  for (const auto& c : cases) {
    // Must outlive the AppWorld below, which keeps only a pointer to it; the change is applied
    // first so that the check sees the altered machine.
    FakeFs fs = World();
    if (c.change) c.change(fs);
    // The lookup answers for whatever uid it is given, with that uid as the only group, so the
    // admin flag and the folder's owner and mode alone settle whether the user could have deleted
    // the app.
    AppWorld world{&fs,
                   [&c](uid_t uid) -> Expected<AppUser> {
                     if (c.lookup_fails) return Fail("no such user");
                     return AppUser{uid, {uid}, c.admin};
                   },
                   "/var/lib/svc/token"};
    EXPECT_EQ(AppPresence(c.record, world), c.want) << c.name;
  }
}

// The grace limit is inclusive: 71 hours missing does not retire, exactly 72 hours does. A start
// time in the future, as after a clock set back, is replaced by now, so the grace is counted again
// from there. A retry time half an hour ahead holds retirement back, while one two hours ahead is
// disregarded, so a wrong clock cannot postpone it for long.
TEST(AppTrack, DecisionsOverTime) {
  const int64_t now = 1'800'000'000'000;
  struct Case {
    const char* name;
    int64_t missing_since, retry_at;
    Presence presence;
    bool retire;
    int64_t want_since;
  } cases[] = {
      {"first seen missing", 0, 0, Presence::kMissing, false, now},
      {"missing within the grace", now - 71 * kHour, 0, Presence::kMissing, false, now - 71 * kHour},
      {"missing for the grace", now - 72 * kHour, 0, Presence::kMissing, true, now - 72 * kHour},
      {"clock set back", now + 5 * kHour, 0, Presence::kMissing, false, now},
      {"postponed a little", now - 80 * kHour, now + kHour / 2, Presence::kMissing, false,
       now - 80 * kHour},
      {"postponed implausibly far", now - 80 * kHour, now + 2 * kHour, Presence::kMissing, true,
       now - 80 * kHour},
      {"postponement passed", now - 80 * kHour, now - 1, Presence::kMissing, true,
       now - 80 * kHour},
      {"back again", now - 80 * kHour, 0, Presence::kPresent, false, 0},
      {"unknown keeps the state", now - 80 * kHour, 0, Presence::kUnknown, false,
       now - 80 * kHour},
  };
  for (const auto& c : cases) {
    AppRecord r{{"/opt/Tarnlight", "/"}, {}, "", c.missing_since, c.retry_at};
    AppDecision d = NextAppRecord(r, now, c.presence);
    EXPECT_EQ(d.retire, c.retire) << c.name;
    // Retiring or being postponed leaves the start time as it was; only a return, a first sighting
    // or a start in the future changes it.
    EXPECT_EQ(d.record.missing_since, c.want_since) << c.name;
  }
}

// Refused paths are the empty and relative ones, the root itself, those with a trailing slash,
// doubled slash or dot component, and copies in temporary places.
TEST(AppTrack, PathRules) {
  for (const char* good : {"/opt/Tarnlight", "/Applications/Tarnlight.app"})
    EXPECT_TRUE(UsableAppPath(good)) << good;
  for (const char* bad : {"", "/", "opt/x", "/opt/", "/opt//x", "/opt/./x", "/opt/../x",
                          "/private/var/folders/AppTranslocation/x/T.app", "/tmp/.mount_ab/T",
                          "/tmp/vx-elevate-1/T"})
    EXPECT_FALSE(UsableAppPath(bad)) << bad;
  // The bundle is cut after ".app"; the next case has no bundle, so the folder above "resources"
  // is the app.
  EXPECT_EQ(AppFromEngine("/Applications/Tarnlight.app/Contents/Resources/tarnd"),
            "/Applications/Tarnlight.app");
  EXPECT_EQ(AppFromEngine("/opt/tarnlight/resources/bin/tarnd"), "/opt/tarnlight");
  EXPECT_EQ(AppFromEngine("/usr/local/bin/tarnd"), "");
  // Nothing stands before ".app", so there is no app name and the result is empty.
  EXPECT_EQ(AppFromEngine(".app/Contents/x"), "");
}

TEST(AppTrack, RecordFileRoundTripsAndDropsWhatIsUnusable) {
  // Every field is set, so the exact text below also pins the key names and their order.
  AppRecord r{{"/opt/T", "/"}, {{"/home/a/T", "/home"}}, "/var/x.json", 5, 7};
  std::string text = EncodeAppRecord(r);
  EXPECT_EQ(text,
            R"({"path":"/opt/T","mount":"/","seen":[{"path":"/home/a/T","mount":"/home"}],)"
            R"("proxyState":"/var/x.json","missingSince":5,"retryAt":7})"
            "\n");
  EXPECT_EQ(DecodeAppRecord(text), r);
  // Empty strings, an empty list and zero times are left out of the text instead of being written
  // as defaults.
  EXPECT_EQ(EncodeAppRecord({{"/opt/T", ""}}), "{\"path\":\"/opt/T\"}\n");
  EXPECT_FALSE(DecodeAppRecord(R"({"path":"/x/AppTranslocation/y/T"})"));
  EXPECT_FALSE(DecodeAppRecord("not json"));
  // An unusable main path rejects the whole record, as above, but a relative "seen" path or state
  // path costs only that entry.
  auto kept = DecodeAppRecord(R"({"path":"/opt/T","seen":[{"path":"rel"}],"proxyState":"x"})");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->seen.empty());
  EXPECT_TRUE(kept->proxy_state.empty());
}

// Follows one record file through install, reports, disappearance, return, retirement and an
// install without an app.
TEST(AppTrack, TrackerRecordsNotesAndChecks) {
  if (geteuid() != 0) GTEST_SKIP() << "the record lives in a root-only folder";
  char tmpl[] = "/tmp/tarnd-apptrack-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A destructor, because a failing ASSERT returns from the test early and would skip cleanup code
  // at its end.
  struct Cleanup {
    std::string d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  // Declared before the tracker, whose world points to it; later edits to this map are what the
  // tracker sees next.
  FakeFs f = World();
  f.Dir("/opt/Tarnlight", 1);
  for (int i = 0; i < 6; ++i) f.Dir("/home/alice/Apps/T" + std::to_string(i), 1);
  AppWorld world{&f, [](uid_t uid) -> Expected<AppUser> { return AppUser{uid, {uid}, false}; },
                 "/var/lib/svc/token"};
  AppTracker t(dir + "/app.json", world);

  ASSERT_TRUE(t.RecordApp("/opt/Tarnlight").value());
  // /opt and / share device 1, so the recorded mount is "/".
  EXPECT_EQ(t.Load()->place, (AppPlace{"/opt/Tarnlight", "/"}));
  // Reports from the app: new places (at most 4 kept), a state path.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(t.NoteApp("/home/alice/Apps/T" + std::to_string(i), "/var/state.json"));
  // The call still succeeds, and its empty state path does not erase the one reported before.
  ASSERT_TRUE(t.NoteApp("/nowhere/T", ""));  // does not exist: not kept
  auto r = t.Load();
  ASSERT_EQ(r->seen.size(), kMaxSeen);
  // Six reports with room for four push out the oldest, T0 and T1, which leaves T2 in front.
  EXPECT_EQ(r->seen.front().path, "/home/alice/Apps/T2");
  EXPECT_EQ(r->proxy_state, "/var/state.json");

  // Gone everywhere: missing from now on, retired only after the grace;
  // a connected app counts as present.
  f.entries.erase("/opt/Tarnlight");
  for (int i = 0; i < 6; ++i) f.entries.erase("/home/alice/Apps/T" + std::to_string(i));
  // Without this change the deletions could be alice's own, and the checks below would find
  // unknown instead of missing.
  f.Dir("/home/alice/Apps", 1, 0, 0755);  // alice cannot write there any more
  const int64_t t0 = 1'800'000'000'000;
  EXPECT_FALSE(t.CheckApp(t0, false).retire);
  EXPECT_EQ(t.Load()->missing_since, t0);
  // 80 hours is past the grace, yet a connected app clears the start time, so the wait begins
  // again at the next miss.
  EXPECT_FALSE(t.CheckApp(t0 + 80 * kHour, true).retire);
  EXPECT_EQ(t.Load()->missing_since, 0);
  EXPECT_FALSE(t.CheckApp(t0 + 81 * kHour, false).retire);
  // The second absence began at hour 81, and 153 - 81 = 72 hours is exactly the grace.
  EXPECT_TRUE(t.CheckApp(t0 + 153 * kHour, false).retire);

  // An install without a usable app keeps no record; checks then never retire.
  EXPECT_FALSE(t.RecordApp("").value());
  EXPECT_FALSE(fs::exists(dir + "/app.json"));
  // With no record to judge, even a very late check has nothing to retire for.
  EXPECT_FALSE(t.CheckApp(t0 + 999 * kHour, false).retire);
}

}  // namespace
}  // namespace tarnd::svc

namespace tarnd::svc {
namespace {

// Uses the machine's real user database: uid 0 counts as admin by itself, while uid 65534 must
// exist and belong to none of the admin groups.
TEST(AppTrack, AdministratorsComeFromTheGroupDatabase) {
  auto root = LookupUser(0);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->admin);
  auto nobody = LookupUser(65534);
  ASSERT_TRUE(nobody) << nobody.error().message();
  EXPECT_FALSE(nobody->admin);
  EXPECT_FALSE(nobody->gids.empty());
  // Fits in a 32-bit uid but is expected to have no user, which has to be an error and not a user
  // without groups.
  EXPECT_FALSE(LookupUser(4'000'000'000u));
}

}  // namespace
}  // namespace tarnd::svc
