/*
 * Checks a history store on real files: rounds, rollups, routes, changes and comments go in
 * through the append and save calls and must come back through the read and load calls, often from
 * a second store opened on the same folder. Disk errors and the clock come from a FaultFileEnv,
 * whose inject hook sees each operation with its path and answers with an errno, or with nullopt
 * to let it through. Times are offsets from kJan1, midnight UTC starting 2026, in milliseconds for
 * rounds and in seconds for rollups, so a value has to be divided by 1000 when passing from one to
 * the other.
 */
#include "core/history/tstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/history/agg_codec.h"
#include "core/history/fault_file_env.h"
#include "core/history/history_testing.h"
#include "core/history/store_testing.h"

namespace tarnd::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Collects the times of the raw rounds in the half-open range [from, to), in read order. The
// callback returns true so that the read goes on to the next round.
std::vector<int64_t> Times(tstore& st, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  st.readRaw(from, to, [&](const csample& cs) {
    out.push_back(cs.t);
    return true;
  });
  return out;
}

// The default null env and empty log suit tests without faults; tests that inject errors or count
// warnings pass their own, which must outlive the store.
std::unique_ptr<tstore> Open(const std::string& dir, FileEnv* env = nullptr, LogFunc log = {}) {
  TStoreOptions o;
  o.env = env;
  o.log = std::move(log);
  auto st = openTStore(dir, o);
  EXPECT_TRUE(st.has_value());
  return std::move(*st);
}

TEST(TStoreNames, FilesSortInTimeOrder) {
  EXPECT_EQ(rawName(kJan1), "raw-20260101.bin");
  EXPECT_EQ(rawName(kJan1 - 1), "raw-20251231.bin");  // any time of the day names it
  EXPECT_EQ(dayStart(kJan1 + 5), kJan1);
  // Days round towards the past, not towards zero: -1 ms belongs to the day starting at -kDayMs,
  // where plain integer division would give 0.
  EXPECT_EQ(dayStart(-1), -kDayMs);
  // Rollup starts are in seconds. The last second of the day, 86'399, still falls in that day's
  // file.
  EXPECT_EQ(aggFile(0, kJan1 / 1000 + 86'399), "m1-20260101.bin");
  // Level 1 has a file per month: 40 days after Jan 1 is Feb 10, hence 202602.
  EXPECT_EQ(aggFile(1, kJan1 / 1000 + 40 * 86'400), "m15-202602.bin");
  // Level 2 has a file per year, so one second before Jan 1 lands in 2025.
  EXPECT_EQ(aggFile(2, kJan1 / 1000 - 1), "h1-2025.bin");
}

TEST(TStore, RoundsAcrossUtcMidnightLandInTwoDayFilesAndSurviveReopen) {
  TempDir tmp;
  std::string dir = tmp.File("targets/t1");
  // 23:00 and 23:59:59.999 on Dec 31, then 00:00 and 01:00 on Jan 1: the middle two are 1 ms apart
  // but belong to different files.
  std::vector<int64_t> ts = {kJan1 - kHourMs, kJan1 - 1, kJan1, kJan1 + kHourMs};
  {
    auto st = Open(dir);
    for (int64_t t : ts) st->appendSample(Round(t));
    EXPECT_EQ(st->failure(), "");
    // Readers see unsynced rounds: a read flushes the write buffers.
    EXPECT_EQ(Times(*st, kJan1 - 2 * kHourMs, kJan1 + 2 * kHourMs), ts);
    st->close();
  }
  // perms::all covers only the read, write and execute bits, so set-id and sticky bits play no
  // part in the comparison.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  auto st = Open(dir);
  EXPECT_EQ(st->files("raw-"), (std::vector<std::string>{"raw-20251231.bin", "raw-20260101.bin"}));
  struct Case {
    int64_t from, to;
    std::vector<int64_t> want;
  };
  // The start is inclusive and the end exclusive: the first case ends exactly at ts[3] and must
  // leave it out. An empty range and a reversed one both read nothing.
  for (const Case& c : std::vector<Case>{
           {kJan1 - kHourMs, kJan1 + kHourMs, {ts[0], ts[1], ts[2]}},
           {kJan1, kJan1 + 2 * kHourMs, {ts[2], ts[3]}},
           {kJan1 - 1, kJan1, {ts[1]}},
           {kJan1, kJan1, {}},
           {kJan1 + 1, kJan1, {}},
       }) {
    EXPECT_EQ(Times(*st, c.from, c.to), c.want) << c.from - kJan1 << ".." << c.to - kJan1;
  }
  EXPECT_EQ(st->oldestRaw(), ts[0]);
  // This is the start of the oldest day file, Dec 31 00:00, while oldestRaw() above is the first
  // round in it, 23:00.
  EXPECT_EQ(st->rawKeptFrom(), kJan1 - kDayMs);
  EXPECT_TRUE(st->hasRawAfter(kJan1));
  EXPECT_TRUE(st->hasRawAfter(kJan1 - kDayMs));
  // The comparison is strict: the newest round is not after its own time.
  EXPECT_FALSE(st->hasRawAfter(ts[3]));
  EXPECT_FALSE(st->hasRawAfter(kJan1 + kDayMs));

  // Appending after a reopen continues the day's file.
  st->appendSample(Round(kJan1 + 2 * kHourMs));
  // The day now holds the rounds of 00:00, 01:00 and 02:00; the two from Dec 31 are outside the
  // range.
  EXPECT_EQ(Times(*st, kJan1, kJan1 + kDayMs).size(), 3u);
}

TEST(TStore, ReadEndingOnDayBoundaryOpensNoLaterFile) {
  TempDir tmp;
  FaultFileEnv env;
  std::vector<std::string> opened;
  // Fails nothing and only records the name of each file opened, in order.
  env.inject = [&](FileOp op, const std::string& path) -> std::optional<int> {
    if (op == FileOp::kOpen) opened.push_back(fs::path(path).filename().string());
    return std::nullopt;
  };
  auto st = Open(tmp.File("t"), &env);
  // One round at 01:00 on each of Dec 31, Jan 1 and Jan 2.
  for (int d = -1; d <= 1; ++d) st->appendSample(Round(kJan1 + d * kDayMs + kHourMs));
  // Drops the opens made by the appends, leaving only those of the read below.
  opened.clear();
  // The range runs from Dec 31 23:00 to Jan 2 00:00. The Dec 31 file has to be opened to learn
  // that its 01:00 round is too early, but the exclusive end rules out the Jan 2 file without a
  // look inside.
  EXPECT_EQ(Times(*st, kJan1 - kHourMs, kJan1 + kDayMs).size(), 1u);
  EXPECT_EQ(opened, (std::vector<std::string>{"raw-20251231.bin", "raw-20260101.bin"}));
}

TEST(TStore, RoutesChangesAndCommentsReloadAfterReopen) {
  TempDir tmp;
  std::string dir = tmp.File("t");
  route r1{.id = 1, .first = kJan1, .dstTTL = 3, .dst = IpAddr::V4({10, 66, 0, 9}), .ips = {}};
  route r2 = r1;
  r2.id = 2;
  model::RouteChange c{.T = FromUnixMillis(kJan1 + 1500), .From = 1, .To = 2, .Changed = std::vector<int64_t>{2}};
  model::Comment m{.ID = "m000000000001", .Target = "t1", .T = FromUnixMillis(kJan1), .Text = "a \"quoted\" note", .Auto = false};
  {
    // This store is never closed explicitly; leaving the block destroys it, and everything
    // appended must be on disk by then.
    auto st = Open(dir);
    st->appendRoute(r1);
    st->appendRoute(r2);
    st->appendChange(c);
    st->saveComments({m});
    // The mark after one appended change is 1. rewriteChanges() later uses such a mark to tell
    // which changes came after a copy was taken.
    EXPECT_EQ(st->changeMark(), 1);
  }
  auto st = Open(dir);
  std::vector<route> routes;
  st->loadRoutes([&](route r) { routes.push_back(std::move(r)); });
  EXPECT_EQ(routes, (std::vector<route>{r1, r2}));
  EXPECT_EQ(st->loadChanges(), std::vector<model::RouteChange>{c});
  EXPECT_EQ(st->loadComments(), std::vector<model::Comment>{m});
  struct stat sb;
  ASSERT_EQ(::stat(tmp.File("t/comments.json").c_str(), &sb), 0);
  // Comments are readable by the owner alone, unlike the folder itself, which is 0755 in the test
  // above.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  WriteBytes(tmp.File("t/comments.json"), B("{not json"));
  LogSink log;
  auto again = Open(dir, nullptr, log.func());
  // Unparsable comments load as an empty list with one warning naming the folder, rather than
  // failing the open or the load.
  EXPECT_TRUE(again->loadComments().empty());
  EXPECT_EQ(log.count("store " + dir + ": "), 1u);
}

// Counts this process's descriptors through Linux's /proc. The directory being listed has a
// descriptor of its own, which is in the count, so only differences between two calls mean
// anything.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Between sync passes a store keeps only its raw file open (thousands of
// stores must not hold half a dozen descriptors each): route and rollup
// files with nothing unsynced are closed, and reopen where they left off.
TEST(TStore, IdleFilesCloseAtSyncAndReopenWhereTheyLeftOff) {
  TempDir tmp;
  std::string dir = tmp.File("t");
  auto st = Open(dir);
  route r1{.id = 1, .first = kJan1, .dstTTL = 3, .dst = IpAddr::V4({10, 66, 0, 9}), .ips = {}};
  route r2 = r1;
  r2.id = 2;
  const int64_t s = kJan1 / 1000;
  aggRecord a0{.level = 0, .start = s, .route = 1, .hops = {{.ttl = 1, .count = 2}}};
  aggRecord a1{.level = 0, .start = s + 60, .route = 2, .hops = {}};
  // Taken with the store already open, so whatever it holds from opening cancels out and the
  // differences below count data files only.
  const size_t before = OpenDescriptors();
  st->appendSample(Round(kJan1));
  st->appendRoute(r1);
  st->appendAgg(a0);
  st->sync();
  // Raw, route and rollup file. All three had unsynced data when this pass began, so it syncs them
  // but leaves them open.
  EXPECT_EQ(OpenDescriptors(), before + 3);
  st->sync();  // nothing new since: the route and rollup files close
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // Both files were closed by the second sync, so these appends must reopen them and add after r1
  // and a0 instead of starting over.
  st->appendRoute(r2);
  st->appendAgg(a1);
  st->appendSample(Round(kJan1 + 2500));
  st->sync();
  // Destroys the first store before another opens the folder, so what follows is read from disk.
  st.reset();

  auto again = Open(dir);
  std::vector<route> routes;
  again->loadRoutes([&](route r) { routes.push_back(std::move(r)); });
  EXPECT_EQ(routes, (std::vector<route>{r1, r2}));
  std::vector<aggRecord> got;
  // The end is exclusive, so s + 61 is needed to include a1, which starts at s + 60.
  again->readAgg(0, s, s + 61, [&](const aggRecord& r) {
    got.push_back(r);
    return true;
  });
  EXPECT_EQ(got, (std::vector<aggRecord>{a0, a1}));
  EXPECT_EQ(Times(*again, kJan1, kJan1 + 2501), (std::vector<int64_t>{kJan1, kJan1 + 2500}));
}

// A store that is not persistent accepts every call as usual; ranges come back empty, and the
// oldest, last and removed values are 0 instead of errors.
TEST(TStore, MemoryOnlyStoreWritesAndFindsNothing) {
  auto st = Open("");
  EXPECT_FALSE(st->persistent());
  st->appendSample(Round(kJan1));
  st->appendAgg(aggRecord{.level = 0, .start = kJan1 / 1000, .route = 1, .hops = {}});
  st->sync();
  EXPECT_TRUE(Times(*st, 0, kJan1 * 2).empty());
  EXPECT_EQ(st->oldestRaw(), 0);
  EXPECT_EQ(st->lastAgg(0), 0);
  EXPECT_EQ(st->retention(kJan1, 1, 1, 1), 0);
}

TEST(TStore, RollupsGoToTheirPeriodFiles) {
  TempDir tmp;
  auto st = Open(tmp.File("t"));
  int64_t s = kJan1 / 1000;
  // The first two level 0 records sit on either side of midnight. The level 1 record starts at Dec
  // 31 23:45 and so belongs to the December file, and the level 2 record to the file for 2026.
  std::vector<aggRecord> recs = {
      {.level = 0, .start = s - 60, .route = 1, .hops = {{.ttl = 0, .count = 1}}},
      {.level = 0, .start = s, .route = 1, .hops = {}},
      {.level = 0, .start = s + 120, .route = 2, .hops = {}},
      {.level = 1, .start = s - 900, .route = 1, .hops = {}},
      {.level = 2, .start = s + 3600, .route = 1, .hops = {}},
  };
  for (const auto& r : recs) st->appendAgg(r);
  EXPECT_EQ(st->files("m1-"), (std::vector<std::string>{"m1-20251231.bin", "m1-20260101.bin"}));
  std::vector<aggRecord> got;
  // Reads across two day files. recs[2] starts exactly at the exclusive end and is left out.
  st->readAgg(0, s - 60, s + 120, [&](const aggRecord& r) {
    got.push_back(r);
    return true;
  });
  EXPECT_EQ(got, (std::vector<aggRecord>{recs[0], recs[1]}));
  // lastAgg() gives the start of the newest record, not its end and not the start of its file.
  EXPECT_EQ(st->lastAgg(0), s + 120);
  EXPECT_EQ(st->lastAgg(1), s - 900);
  // oldestAgg() gives the start of the oldest file's period, not of its first record: Dec 31 00:00
  // here, though the record starts at 23:59. In the same way level 1 gives Dec 1 and level 2 gives
  // Jan 1, an hour before its only record.
  EXPECT_EQ(st->oldestAgg(0), s - 86'400);
  EXPECT_EQ(st->oldestAgg(1), (kJan1 - 31 * kDayMs) / 1000);
  EXPECT_EQ(st->oldestAgg(2), s);
}

TEST(TStore, RetentionRemovesExpiredFilesOnly) {
  TempDir tmp;
  std::string dir = tmp.File("t");
  auto st = Open(dir);
  int64_t now = kJan1 + 12 * kHourMs;  // 2026-01-01 12:00
  // The open raw file is older than the cut-off, yet stays.
  st->appendSample(Round(now - 20 * kDayMs));
  struct Case {
    std::string name;
    bool removed;
  };
  // A file goes only when its whole period lies before the cut-off. Now minus 7 days is Dec 25
  // 12:00: the Dec 24 file ended twelve hours earlier, while the Dec 25 file still covers an
  // afternoon that must be kept. October 2024 likewise ended before Nov 27, and November had not.
  std::vector<Case> cases = {
      {"raw-20251224.bin", true},   // 8 days old
      {"raw-20251225.bin", false},  // 7 days: the cut-off day itself
      {"raw-20260101.bin", false},
      {"m1-20251201.bin", true},    // 31 days
      {"m1-20251202.bin", false},   // 30 days
      {"m15-202410.bin", true},     // month before now − 400 days (2024-11-27)
      {"m15-202411.bin", false},
      {"h1-2019.bin", false},
      {"routes.bin", false},
      {"changes.bin", false},
      {"comments.json", false},
      {"raw-junk.bin", false},      // letters sort after every date
      {"notes.txt", false},
      // Damaged bytes kept aside go with the data they were cut from.
      {"raw-20251224.bin.corrupt-1700000000", true},
      {"raw-20251225.bin.corrupt-1700000000-2", false},
      {"m1-20251201.bin.corrupt-1700000000", true},
      {"m15-202410.bin.corrupt-1700000000", true},
      {"h1-2019.bin.corrupt-1700000000", false},
      {"routes.bin.corrupt-1700000000", false},
      {"raw-20251212.bin.corrupt-1700000000", true},  // its source is open, it is not
  };
  // One byte is no valid record, but it will do: these files are judged by the date in their
  // names, not by their content.
  for (const auto& c : cases) WriteBytes(dir + "/" + c.name, B("x"));
  // Skew files go by modification time.
  WriteBytes(dir + "/skew-raw-20251220-1.bin", B("x"));
  WriteBytes(dir + "/skew-raw-20251231-2.bin", B("x"));
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  // Ages only the first skew file; the second keeps the modification time it got when written a
  // moment ago.
  fs::last_write_time(dir + "/skew-raw-20251220-1.bin", old);
  cases.push_back({"skew-raw-20251220-1.bin", true});
  cases.push_back({"skew-raw-20251231-2.bin", false});
  // Added after the files are written, because the loop above would otherwise overwrite the file
  // the store has open.
  cases.push_back({"raw-20251212.bin", false});  // open for appending

  int removed = st->retention(now, 7, 30, 400);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  int want = 0;
  for (const auto& c : cases) {
    // A name missing from the folder counts as removed, so files wrongly kept and files wrongly
    // deleted both fail here, by name.
    EXPECT_EQ(left.count(c.name) == 0, c.removed) << c.name;
    want += c.removed;
  }
  // The return value counts every deleted file, including the set-aside damaged and skew ones.
  EXPECT_EQ(removed, want);
}

TEST(TStore, OrphanFolderGoesOnlyWhenEmptied) {
  TempDir tmp;
  int64_t now = kJan1;
  struct Case {
    std::vector<std::string> files;
    int removed;
    bool folderStays;
  };
  // The folder goes only if nothing is left in it. Routes and hourly files never expire here, so
  // one of them keeps the folder even after the raw file is gone. A folder that was empty from the
  // start is removed with a count of 0.
  std::vector<Case> cases = {
      {{"raw-20251201.bin", "m1-20251101.bin"}, 2, false},
      {{"raw-20251201.bin", "routes.bin"}, 1, true},
      {{"raw-20251201.bin", "h1-2020.bin"}, 1, true},
      {{"raw-20251231.bin"}, 0, true},
      {{"raw-20251201.bin", "raw-20251201.bin.corrupt-1700000000"}, 2, false},
      {{}, 0, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string dir = tmp.File("o" + std::to_string(i));
    fs::create_directories(dir);
    for (const auto& f : cases[i].files) WriteBytes(dir + "/" + f, B("x"));
    EXPECT_EQ(retainOrphanFolder(dir, now, 7, 30), cases[i].removed) << i;
    EXPECT_EQ(fs::exists(dir), cases[i].folderStays) << i;
  }
}

TEST(TStore, FailedWriteIsReportedAndKeepsWhatWasWritten) {
  TempDir tmp;
  FaultFileEnv env;
  env.skip_sync = true;
  bool full = false;
  // Only writes to raw files fail, and only while full is set. The lambda captures by reference,
  // so the test can fill and free the disk as it goes.
  env.inject = [&](FileOp op, const std::string& path) -> std::optional<int> {
    if (full && op == FileOp::kWrite && path.find("raw-") != std::string::npos) return ENOSPC;
    return std::nullopt;
  };
  LogSink log;
  std::string dir = tmp.File("t");
  auto st = Open(dir, &env, log.func());
  for (int i = 0; i < 10; ++i) st->appendSample(Round(kJan1 + i * 1000));
  st->sync();
  full = true;
  st->appendSample(Round(kJan1 + 10'000));
  st->sync();  // the disk is full: the buffered round is lost, half of it landed
  EXPECT_NE(st->failure().find("No space left on device"), std::string::npos) << st->failure();
  // This write fails as well but adds no warning, since the last one for this file is less than a
  // minute old.
  st->appendSample(Round(kJan1 + 11'000));
  st->sync();
  EXPECT_EQ(log.count("No space left"), 1u);  // one warning per file per minute
  // The injected clock counts in seconds; 61 takes it just past the one-minute limit.
  env.now += 61;
  st->appendSample(Round(kJan1 + 12'000));
  st->sync();
  EXPECT_EQ(log.count("No space left"), 2u);

  full = false;
  st->appendSample(Round(kJan1 + 13'000));
  // The failure is cleared by the append itself, before the sync that follows.
  EXPECT_EQ(st->failure(), "");
  st->sync();
  // The rounds at 10, 11 and 12 s are lost. The one at 13 s must follow the one at 9 s directly,
  // with the half-written bytes between them not getting in the way of the read.
  std::vector<int64_t> want;
  for (int i = 0; i < 10; ++i) want.push_back(kJan1 + i * 1000);
  want.push_back(kJan1 + 13'000);
  EXPECT_EQ(Times(*st, kJan1, kJan1 + kDayMs), want);
}

TEST(TStore, FailedOpenLosesTheRecordAndRetriesQueuedRoutes) {
  TempDir tmp;
  FaultFileEnv env;
  bool deny = true;
  // Every open fails while deny is set, whatever the file.
  env.inject = [&](FileOp op, const std::string&) -> std::optional<int> {
    if (deny && op == FileOp::kOpen) return EACCES;
    return std::nullopt;
  };
  LogSink log;
  auto st = Open(tmp.File("t"), &env, log.func());
  st->appendSample(Round(kJan1));
  st->appendSample(Round(kJan1 + 1000));
  route r{.id = 1, .first = kJan1, .dstTTL = 0, .dst = {}, .ips = {}};
  st->appendRoute(r);
  EXPECT_NE(st->failure().find("Permission denied"), std::string::npos);
  // Two rounds failed on this file, yet there is one warning; the route file gets its own.
  EXPECT_EQ(log.count("raw-20260101.bin"), 1u);
  EXPECT_EQ(log.count("routes.bin"), 1u);
  deny = false;
  st->sync();  // writes the queued route
  std::vector<route> routes;
  st->loadRoutes([&](route x) { routes.push_back(x); });
  EXPECT_EQ(routes.size(), 1u);
  // Unlike routes, rounds are not queued for a retry: both stay lost even though files can be
  // opened again.
  EXPECT_TRUE(Times(*st, kJan1, kJan1 + kDayMs).empty());
}

TEST(TStore, DamagedDayFileTakesRoundsEvenWhenTheDiskIsFull) {
  TempDir tmp;
  FaultFileEnv env;
  env.skip_sync = true;
  // Fails only the copy that would keep the damaged bytes aside; the day file itself can still be
  // written.
  env.inject = [](FileOp op, const std::string& path) -> std::optional<int> {
    if (op == FileOp::kWrite && path.find(".corrupt-") != std::string::npos) return ENOSPC;
    return std::nullopt;
  };
  LogSink log;
  std::string dir = tmp.File("t");
  auto st = Open(dir, &env, log.func());
  st->appendSample(Round(kJan1));
  st->close();
  Bytes b = ReadBytes(dir + "/raw-20260101.bin");
  b.push_back(0xFF);  // a length that never ends: damage, not a torn tail
  // Makes eleven bytes with the high bit set. ParseUvarint gives up after ten with kOverflow,
  // whereas a shorter run would end as kShort, just like a record cut off in mid-write.
  b.insert(b.end(), 10, 0xFF);
  WriteBytes(dir + "/raw-20260101.bin", b);

  // The store was closed, so the first append reopens the day file and meets the damage; the other
  // two must find it already dealt with, hence the single warning below.
  for (int i = 1; i <= 3; ++i) st->appendSample(Round(kJan1 + i * 1000));
  EXPECT_EQ(st->failure(), "");
  EXPECT_EQ(log.count("could not be kept"), 1u);
  EXPECT_EQ(Times(*st, kJan1, kJan1 + kDayMs),
            (std::vector<int64_t>{kJan1, kJan1 + 1000, kJan1 + 2000, kJan1 + 3000}));
}

TEST(TStore, SetAsideAfterClockWentBackTwoDays) {
  TempDir tmp;
  FaultFileEnv env;
  // Fixes the clock, because its value becomes the suffix of the skew file names checked below.
  env.now = 1'800'000'000;
  std::string dir = tmp.File("t");
  auto st = Open(dir, &env);
  // Rounds every 6 hours over three days, from Jan 1 00:00.
  for (int i = 0; i < 12; ++i) st->appendSample(Round(kJan1 + i * 6 * kHourMs));
  int64_t s = kJan1 / 1000;
  st->appendAgg({.level = 0, .start = s + 3600, .route = 1, .hops = {}});
  st->appendAgg({.level = 0, .start = s + 7200, .route = 1, .hops = {}});
  st->appendAgg({.level = 0, .start = s + 86'400, .route = 1, .hops = {}});
  // Back to Jan 1 05:00:00 + 60 s: the minute starting 01:00 ends before it, 02:00 not.
  int64_t ms = kJan1 + 2 * kHourMs + 30'000;
  // ms is Jan 1 02:00:30. The minute starting at 01:00 ended at 01:01 and stays; the one starting
  // at 02:00 runs until 02:01, past the cut, and is set aside although it starts before it.
  auto [n, err] = st->setAsideAfter(ms);
  ASSERT_TRUE(err.has_value()) << err.error().message();
  // The count covers raw rounds only; the two rollup records moved are not in it.
  EXPECT_EQ(n, 11);  // 8 rounds in two later files, 3 of Jan 1 after 02:00:30
  std::vector<std::string> all = st->files("");
  std::set<std::string> names(all.begin(), all.end());
  // Jan 1 is split, so it appears under both its normal and its skew name. For the later days the
  // skew files hold everything.
  for (const char* want : {"raw-20260101.bin", "skew-raw-20260101-1800000000.bin",
                           "skew-raw-20260102-1800000000.bin", "skew-raw-20260103-1800000000.bin",
                           "m1-20260101.bin", "skew-m1-20260101-1800000000.bin",
                           "skew-m1-20260102-1800000000.bin"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }
  EXPECT_EQ(Times(*st, 0, kJan1 * 2), std::vector<int64_t>{kJan1});
  EXPECT_EQ(st->lastAgg(0), s + 3600);
  // Appending continues after the set-aside.
  st->appendSample(Round(ms + 1));
  EXPECT_EQ(Times(*st, 0, kJan1 * 2).size(), 2u);
}

TEST(TStore, RewriteChangesKeepsOnlyTheRememberedTail) {
  TempDir tmp;
  LogSink log;
  auto st = Open(tmp.File("t"), nullptr, log.func());
  auto change = [](int i) {
    return model::RouteChange{.T = FromUnixMillis(kJan1 + i * 1000), .From = i, .To = i + 1, .Changed = std::nullopt};
  };
  for (int i = 0; i < 5; ++i) st->appendChange(change(i));
  std::vector<model::RouteChange> kept = {change(3), change(4)};
  // Stands for the moment a retention pass copies the changes: all five are covered by this mark,
  // and those appended from here on are not in kept.
  int64_t mark = st->changeMark();

  for (int i = 5; i < 8; ++i) st->appendChange(change(i));
  // Writes kept followed by whatever was appended after the mark, so 3 and 4 are joined by 5, 6
  // and 7. Without the mark those three would be lost.
  st->rewriteChanges(kept, mark);
  auto got = st->loadChanges();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.front(), change(3));
  EXPECT_EQ(got.back(), change(7));
  EXPECT_EQ(log.count("exceed the remembered tail"), 0u);

  mark = st->changeMark();
  // Appends 300 changes after the mark, but the store remembers only the last 256, numbers 52 to
  // 307. The 44 before them cannot be put back, which is what the warning reports.
  for (int i = 8; i < 308; ++i) st->appendChange(change(i));
  st->rewriteChanges(kept, mark);
  got = st->loadChanges();
  ASSERT_EQ(got.size(), 2u + 256u);
  EXPECT_EQ(got[2], change(308 - 256));
  EXPECT_EQ(got.back(), change(307));
  EXPECT_EQ(log.count("route changes appended during retention exceed the remembered tail; some "
                      "may be missing from changes.bin"),
            1u);
  // Later appends go to the new file.
  st->appendChange(change(400));
  EXPECT_EQ(st->loadChanges().size(), 259u);
}

TEST(TStore, PurgeEmptiesTheFolder) {
  TempDir tmp;
  std::string dir = tmp.File("t");
  auto st = Open(dir);
  st->appendSample(Round(kJan1));
  st->saveComments({});
  ASSERT_TRUE(st->purge().has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  st->appendSample(Round(kJan1 + 1));
  // The range also covers the round written before the purge, so a count of 1 shows that it is
  // gone and that the store still takes new ones.
  EXPECT_EQ(Times(*st, kJan1, kJan1 + 2).size(), 1u);
}

TEST(TStore, PurgeForgetsWhatFailedWritesLeftBehind) {
  TempDir tmp;
  FaultFileEnv env;
  env.skip_sync = true;
  bool full = true;
  env.inject = [&](FileOp op, const std::string& path) -> std::optional<int> {
    // Every write fails except those to raw files, so the route and the change below are held in
    // memory only.
    if (full && op == FileOp::kWrite && path.find("/raw-") == std::string::npos) return ENOSPC;
    return std::nullopt;
  };
  auto st = Open(tmp.File("t"), &env);
  auto change = [](int i) {
    return model::RouteChange{.T = FromUnixMillis(kJan1 + i), .From = i, .To = i + 1, .Changed = std::nullopt};
  };
  st->appendRoute({.id = 7, .first = kJan1, .dstTTL = 0, .dst = {}, .ips = {}});
  st->appendChange(change(7));
  ASSERT_NE(st->failure(), "");
  // A retention pass copied the changes just before the reset.
  int64_t staleMark = st->changeMark();

  ASSERT_TRUE(st->purge().has_value());
  // Cleared by the purge although the disk is still full, since the failed data no longer matters.
  EXPECT_EQ(st->failure(), "");
  full = false;
  // Route 7 was still waiting for a retry. Had the purge kept it, it would reach the new file
  // along with this one.
  st->appendRoute({.id = 1, .first = kJan1 + 1, .dstTTL = 0, .dst = {}, .ips = {}});
  int64_t mark = st->changeMark();
  st->appendChange(change(1));
  // The mark dates from before the purge, so this rewrite must do nothing; carrying it out would
  // bring back change 7.
  st->rewriteChanges({change(7)}, staleMark);
  std::vector<int32_t> ids;
  st->loadRoutes([&](route r) { ids.push_back(r.id); });
  EXPECT_EQ(ids, std::vector<int32_t>{1});
  EXPECT_EQ(st->loadChanges(), std::vector<model::RouteChange>{change(1)});
  // A rewrite prepared after the reset still works.
  st->rewriteChanges({}, mark);
  EXPECT_EQ(st->loadChanges(), std::vector<model::RouteChange>{change(1)});
}

}  // namespace
}  // namespace tarnd::core
