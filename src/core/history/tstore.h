// tstore: the history folder of one target and the record files its rounds,
// routes, route changes and rollups are appended to.
//
// Layout (all names of one prefix have the same length, so they sort in time
// order and ranges are selected by comparing names as strings):
//   raw-YYYYMMDD.bin  every round of one UTC day        (kind 'R')
//   m1-YYYYMMDD.bin   one-minute rollups of one UTC day  (kind 'A')
//   m15-YYYYMM.bin    fifteen-minute rollups of a month  (kind 'A')
//   h1-YYYY.bin       one-hour rollups of a year         (kind 'A')
//   routes.bin, changes.bin, comments.json
//   skew-NAME-SECONDS.bin  data set aside after the clock went back
//
// A store opened with an empty folder is memory-only: every write does
// nothing and every read finds nothing.
//
// Write failures never stop recording: the record is lost, failure() reports
// the error text until the next good raw append, and one warning per file
// name per minute is logged. Thread safety: every method may be called from
// any thread. Writers hold the store's lock; range readers take it only to
// flush the write buffers and read the files without it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "core/history/agg.h"
#include "core/history/file_env.h"
#include "core/history/rec_file.h"
#include "core/history/route.h"
#include "core/history/sample.h"
#include "model/comment.h"
#include "model/sample.h"

namespace tarnd::core {

inline constexpr int kAggLevels = 3;
// Bucket length of each rollup level in seconds, finest first.
inline constexpr std::array<int64_t, kAggLevels> kAggResolution = {60, 900, 3600};
// File prefix (with the dash) of each rollup level.
inline constexpr std::array<std::string_view, kAggLevels> kAggPrefix = {"m1-", "m15-", "h1-"};

inline constexpr int64_t kDayMs = 86'400'000;
// How many route changes the store remembers for rewriteChanges.
inline constexpr size_t kChangeTailSize = 256;
// Rollups of fifteen minutes are kept this many days; one-hour ones for ever.
inline constexpr int kFifteenMinuteKeepDays = 400;

// The start (Unix ms) of the UTC day holding `ms`.
int64_t dayStart(int64_t ms);
// "raw-YYYYMMDD.bin" for the UTC day that holds `dayMs` (Unix ms).
std::string rawName(int64_t dayMs);
// The rollup file name of `level` for the time `sec` (Unix seconds).
std::string aggFile(int level, int64_t sec);

struct TStoreOptions {
  FileEnv* env = nullptr;  // nullptr: DefaultFileEnv()
  LogFunc log;             // the engine's log; may be empty
};

class tstore {
 public:
  using SampleFn = std::function<bool(const csample&)>;
  using AggFn = std::function<bool(const aggRecord&)>;

  ~tstore();  // close()
  tstore(const tstore&) = delete;
  tstore& operator=(const tstore&) = delete;

  bool persistent() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }

  // --- writers (no-ops on a memory-only store)
  // Appends one round to the raw file of its UTC day.
  void appendSample(const csample& cs);
  // Queues the route and writes every queued route, flushing after each.
  void appendRoute(const route& r);
  // Records one route change (queued and written like routes).
  void appendChange(const model::RouteChange& c);
  // The number of route changes appended since the store was opened.
  int64_t changeMark();
  // Appends one finished rollup to its level's file.
  void appendAgg(const aggRecord& rec);
  // Writes queued routes and changes, then forces every open file to disk.
  void sync();
  // sync() in two halves, for many stores that share one sync of their file
  // system (syncStores): flushForSync writes queued routes and changes and
  // hands the buffers of every file appended to since its last sync to the
  // system; after the file system was synced, markSynced clears those files
  // unless they were appended to or replaced in between (they stay for the
  // next sync). A mark with `any` false: nothing was to sync.
  struct syncMark {
    std::array<std::pair<uint64_t, uint64_t>, 6> files{};  // per handle: serial, size flushed
    bool any = false;
  };
  syncMark flushForSync();
  void markSynced(const syncMark& mark);
  // The number of the file system that holds the folder (FileEnv::
  // FileSystemOf), looked up when the store is opened; nullopt when unknown
  // or memory-only.
  std::optional<uint64_t> fileSystem() const { return fs_; }
  FileEnv* env() const { return env_; }
  // Closes every open file (logging errors) and forgets the handles.
  void close();
  // The text of the latest write failure; empty after a good write.
  std::string failure();
  // close(), then removes the folder with everything in it and creates it
  // again empty. Forgets the queued routes and changes, the remembered
  // change tail and the last failure; a rewriteChanges with a mark taken
  // before the purge does nothing.
  [[nodiscard]] Expected<void> purge();
  // Writes "comments.json" (indented array, mode 0600) through a temporary
  // file and a rename; an error is logged. One writer at a time; a list whose
  // `version` is not above that of a list already written is dropped, so an
  // older copy never replaces a newer one (0: always written).
  void saveComments(const std::vector<model::Comment>& list, uint64_t version = 0);

  // --- readers
  // Hands every decodable route of "routes.bin" to `load`, in file order.
  void loadRoutes(const std::function<void(route)>& load);
  // Every parsable route change of "changes.bin", in file order.
  std::vector<model::RouteChange> loadChanges();
  // The stored comments; empty when missing or unparsable (logged).
  std::vector<model::Comment> loadComments();
  // fn(cs) for each stored round with from <= t < to (Unix ms), in time
  // order, until fn returns false. The reference is valid during the call.
  void readRaw(int64_t from, int64_t to, const SampleFn& fn);
  // fn(rec) for each stored rollup of `level` with from <= start < to (Unix
  // seconds), in time order, until fn returns false.
  void readAgg(int level, int64_t from, int64_t to, const AggFn& fn);
  // Unix ms of the first stored round; 0 if none.
  int64_t oldestRaw();
  // Unix ms of the UTC day of the oldest raw file; 0 if none.
  int64_t rawKeptFrom();
  // Whether a stored round later than `t` (Unix ms) exists.
  bool hasRawAfter(int64_t t);
  // The largest start of the newest file of `level` that holds a record; 0 if none.
  int64_t lastAgg(int level);
  // Unix seconds of the period named by the oldest file of `level`; 0 if none.
  int64_t oldestAgg(int level);
  // Names in the folder beginning with `prefix` and ending in ".bin", sorted.
  std::vector<std::string> files(std::string_view prefix);

  // --- maintenance
  // Removes expired files (see tstore.cpp); returns how many.
  int retention(int64_t nowMs, int64_t rawDays, int64_t rollupDays, int64_t m15Days);
  // Replaces "changes.bin" by `list` plus the changes appended after `mark`
  // (a changeMark taken when `list` was copied).
  void rewriteChanges(std::vector<model::RouteChange> list, int64_t mark);
  // After the clock went back to `ms`: moves every round later than `ms` and
  // every rollup ending after it into "skew-" files. Returns the number of
  // rounds moved and the first error, if any.
  std::pair<int64_t, Expected<void>> setAsideAfter(int64_t ms);

 private:
  friend Expected<std::unique_ptr<tstore>> openTStore(std::string dir, TStoreOptions options);
  tstore(std::string dir, TStoreOptions options);

  std::string Path(std::string_view name) const;
  // `knownSize`: see RecFileOptions; taken from idle_ by the caller.
  Expected<std::unique_ptr<recFile>> Open(std::string_view name, RecordKind kind, uint64_t knownSize = 0);
  void warn(const Error& err);
  void warnOnce(const std::string& key, const Error& err);
  // Handles a failed operation on `h`: drops the handle without flushing,
  // records and reports the error. Returns whether there was an error.
  bool fail(std::unique_ptr<recFile>& h, const Expected<void>& r);
  void flushLocked();
  void writeRoutesLocked();
  void writeChangesLocked();
  void closeLocked();
  // Closes the route, change and aggregate files that hold nothing unsynced
  // (the raw file, appended every round, stays open): a store per target
  // must not hold half a dozen descriptors, or thousands of targets run the
  // process out of them. Caller holds mu_.
  void closeIdleLocked();
  // Rebuilds the changes file; caller holds mu_.
  void rewriteChangesLocked(const std::vector<model::RouteChange>& list);

  const std::string dir_;
  FileEnv* const env_;
  const LogFunc log_;
  std::optional<uint64_t> fs_;

  // Serialises the comment file writers; guards commentsVersion_. Never
  // held together with mu_.
  std::mutex commentsMu_;
  uint64_t commentsVersion_ = 0;

  std::mutex mu_;
  // All below guarded by mu_.
  std::unique_ptr<recFile> raw_;
  int64_t rawDay_ = 0;
  std::array<std::unique_ptr<recFile>, kAggLevels> agg_;
  std::array<std::string, kAggLevels> aggName_;
  std::unique_ptr<recFile> routes_;
  std::unique_ptr<recFile> changes_;
  // The sizes at which the idle files were closed (closeIdleLocked); 0 when
  // not closed that way or changed since. The aggregate ones hold for the
  // file named by aggName_.
  struct idleSizes {
    uint64_t routes = 0;
    uint64_t changes = 0;
    std::array<uint64_t, kAggLevels> agg{};
  };
  idleSizes idle_;
  // Vectors rather than deques: an empty deque still holds a block, and
  // these are empty nearly always (thousands of stores).
  std::vector<route> pendRoutes_;
  std::vector<model::RouteChange> pendChanges_;
  std::string errMsg_;
  std::map<std::string, int64_t> warnAt_;  // file name -> Unix s of last warning
  int64_t changeGen_ = 0;
  int64_t purgeMark_ = 0;  // changeGen_ right after the latest purge
  std::vector<model::RouteChange> changeTail_;
};

// Opens the store over `dir`, creating it and its parents (mode 0755) when
// `dir` is not empty. An empty `dir` gives a memory-only store.
[[nodiscard]] Expected<std::unique_ptr<tstore>> openTStore(std::string dir,
                                                           TStoreOptions options = {});

// Expiry of a folder under "targets" that belongs to no current target:
// the same retention as a live store's (fifteen-minute rollups kept
// kFifteenMinuteKeepDays), then the folder itself goes when nothing is left
// in it, so one still holding routes, changes, comments or one-hour rollups
// stays. Returns the number of files removed.
int retainOrphanFolder(const std::string& dir, int64_t nowMs, int64_t rawDays, int64_t rollupDays,
                       TStoreOptions options = {});

// What retainOrphanFolder would remove, decided without touching anything,
// so that the decision and the removal can happen at different times.
struct OrphanExpiry {
  std::vector<std::string> expired;  // names of the expired files in the folder
  bool emptied = false;              // nothing else is in the folder
};
OrphanExpiry planOrphanExpiry(const std::string& dir, int64_t nowMs, int64_t rawDays,
                              int64_t rollupDays);

// Removes the named files of `dir` through `env` (nullptr: DefaultFileEnv()).
// A file already gone is not an error; other failures are logged as the
// store's warnings are. Returns how many were removed.
int removeFiles(const std::string& dir, const std::vector<std::string>& names, FileEnv* env,
                const LogFunc& log);

}  // namespace tarnd::core
