/*
 * Keeps one target's history in a folder of record files, one writer handle per kind of record.
 * Appends go through a handle opened on first use and replaced when the record's day, month or
 * year calls for another file. Routes and route changes pass through a queue first, so a failed
 * write leaves them waiting for the next attempt. Range readers flush the write buffers under mu_,
 * pick files by comparing names as strings, and then read without the lock. Maintenance expires,
 * rewrites or sets aside files by the same names, and has to close or skip open handles before it
 * touches a file.
 */
#include "core/history/tstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/history/agg_codec.h"
#include "core/history/route_codec.h"
#include "core/history/sample_codec.h"
#include "core/state/atomic_write.h"
#include "model/codec.h"
#include "model/json_writer.h"

namespace tarnd::core {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

constexpr int64_t kWarnIntervalSec = 60;

constexpr std::string_view kRawPrefix = "raw-";
constexpr std::string_view kSkewPrefix = "skew-";
constexpr std::string_view kBinSuffix = ".bin";
constexpr std::string_view kRoutesFile = "routes.bin";
constexpr std::string_view kChangesFile = "changes.bin";
constexpr std::string_view kCommentsFile = "comments.json";

// Rounds towards minus infinity, where plain division rounds towards zero. For -1 / 1000 the
// quotient is 0 with remainder -1 and the signs differ, so the result is -1. Times before 1970
// therefore land in the day that holds them.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

year_month_day CivilOfSec(int64_t sec) {
  return year_month_day(sys_days(days(FloorDiv(sec, 86'400))));
}

// Zero padding gives each four-digit year a stem of eight characters, which is what lets names and
// cut-offs be compared as strings.
std::string Digits8(const year_month_day& d) {
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The part of `name` between `prefix` and ".bin".
std::string_view Stem(std::string_view name, std::string_view prefix) {
  if (!StartsWith(name, prefix) || !EndsWith(name, kBinSuffix)) return {};
  return name.substr(prefix.size(), name.size() - prefix.size() - kBinSuffix.size());
}

// Accepts plain digits only, with no sign or blank. There is no overflow check, so callers must
// pass short strings; ParsePeriod passes at most four digits.
std::optional<int> ParseDigits(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Unix seconds of the start of the period a date stem names: "YYYYMMDD",
// "YYYYMM" or "YYYY" (by its length); nullopt when it does not parse.
std::optional<int64_t> ParsePeriod(std::string_view stem, size_t want) {
  if (stem.size() != want) return std::nullopt;
  auto y = ParseDigits(stem.substr(0, 4));
  if (!y) return std::nullopt;
  // A stem that leaves out the month or day means the first one, so "202403" gives the start of 1
  // March 2024 and "2024" the start of 1 January.
  unsigned m = 1, d = 1;
  if (want >= 6) {
    auto mm = ParseDigits(stem.substr(4, 2));
    if (!mm) return std::nullopt;
    m = static_cast<unsigned>(*mm);
  }
  if (want == 8) {
    auto dd = ParseDigits(stem.substr(6, 2));
    if (!dd) return std::nullopt;
    d = static_cast<unsigned>(*dd);
  }
  year_month_day ymd{std::chrono::year(*y), std::chrono::month(m), std::chrono::day(d)};
  // Digits alone do not make a date: "20240230" passes every check above and is turned away here.
  if (!ymd.ok()) return std::nullopt;
  return static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86'400;
}

// The stem length of each rollup level, indexed like kAggPrefix: day, month and year. It is the
// `want` given to ParsePeriod.
constexpr std::array<size_t, kAggLevels> kAggStemLen = {8, 6, 4};

// The rollup level whose prefix `name` starts with, or -1.
int LevelOfName(std::string_view name) {
  for (int l = 0; l < kAggLevels; ++l) {
    // The dash in each prefix keeps the levels apart: "m15-202403.bin" does not start with "m1-",
    // so the order of the tests does not matter.
    if (StartsWith(name, kAggPrefix[l])) return l;
  }
  return -1;
}

Expected<void> MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir, ec.message())));
  // The mode of newly made folders is narrowed by the process umask, so it is set again on the
  // last one. A failure here is ignored, as the folder exists by then.
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

// The cut-offs of one retention pass.
struct ExpiryCuts {
  std::string raw, m1, m15;  // date stems: older ones expire
  int64_t skewSec = 0;       // "skew-" files modified before this expire
};

// Turns the keep periods into stems that compare directly with file names. With now on 2024-03-10
// and rawDays 7 the raw cut is "20240303": the file of 2 March goes and that of 3 March stays. For
// m15Days 400 the day is 2023-02-04, cut to "202302", so a month file stays until its whole month
// lies before the cut.
ExpiryCuts CutsAt(int64_t nowMs, int64_t rawDays, int64_t rollupDays, int64_t m15Days) {
  int64_t nowSec = FloorDiv(nowMs, 1000);
  return {.raw = Digits8(CivilOfSec(nowSec - rawDays * 86'400)),
          .m1 = Digits8(CivilOfSec(nowSec - rollupDays * 86'400)),
          .m15 = Digits8(CivilOfSec(nowSec - m15Days * 86'400)).substr(0, 6),
          .skewSec = nowSec - rawDays * 86'400};
}

// The name of the record file that `name` holds data of: `name` itself, or
// for a side file of damaged bytes ("<file>.corrupt-<seconds>") the file
// they were cut from, so that the side file expires with that file's data.
std::string_view DataSource(std::string_view name) {
  size_t at = name.find(kCorruptSideMark);
  return at == std::string_view::npos ? name : name.substr(0, at);
}

// Whether the folder entry `name` at `path` has expired. "h1-" files,
// routes, changes, comments and anything unknown never do.
bool Expired(std::string_view name, const fs::path& path, const ExpiryCuts& cuts) {
  std::string_view source = DataSource(name);
  // Set-aside files go by their modification time and not by the date inside their name. This test
  // needs the real path, since the side file of a "skew-" file has a time of its own.
  if (StartsWith(source, kSkewPrefix)) {
    std::error_code ec;
    auto mtime = fs::last_write_time(path, ec);
    // A file whose time cannot be read is kept.
    if (ec) return false;
    auto sys = std::chrono::file_clock::to_sys(mtime);
    return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count() < cuts.skewSec;
  }
  if (!EndsWith(source, kBinSuffix)) return false;
  // Stems of one prefix have equal length, so string order is date order. The comparison is
  // strict, which keeps the file of the cut-off period itself.
  if (StartsWith(source, kRawPrefix)) return Stem(source, kRawPrefix) < cuts.raw;
  if (StartsWith(source, kAggPrefix[0])) return Stem(source, kAggPrefix[0]) < cuts.m1;
  if (StartsWith(source, kAggPrefix[1])) return Stem(source, kAggPrefix[1]) < cuts.m15;
  return false;
}

// Writes `list` indented with one space per level.
std::string IndentJson(const std::string& compact) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth), ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // Takes the escaped character along with its backslash, so the quote in \" does not end the
      // string.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays on one line as {} or [], and the depth is left alone
        // because its closing bracket is consumed here too.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // The depth drops before the line break so that the closing bracket lines up with the line
        // that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Floors, so a time before 1970 also maps to the start of its own day: -1 gives -86,400,000 and
// not 0.
int64_t dayStart(int64_t ms) { return FloorDiv(ms, kDayMs) * kDayMs; }

std::string rawName(int64_t dayMs) {
  return fmt::format("raw-{}.bin", Digits8(CivilOfSec(FloorDiv(dayMs, 1000))));
}

// The period in the name grows with the level, so the same time falls in a day, month or year
// file. Writers, range readers and setAsideAfter all derive names here and must agree on them. A
// level other than 0 or 1 gives the yearly name; callers check the range first.
std::string aggFile(int level, int64_t sec) {
  year_month_day d = CivilOfSec(sec);
  switch (level) {
    case 0:
      return fmt::format("m1-{}.bin", Digits8(d));
    case 1:
      return fmt::format("m15-{:04d}{:02d}.bin", static_cast<int>(d.year()),
                         static_cast<unsigned>(d.month()));
    default:
      return fmt::format("h1-{:04d}.bin", static_cast<int>(d.year()));
  }
}

Expected<std::unique_ptr<tstore>> openTStore(std::string dir, TStoreOptions options) {
  if (!dir.empty()) {
    // The folder has to exist before the constructor runs, because that looks up the file system
    // holding it.
    if (auto r = MakeDirs(dir); !r) return Fail(r.error());
  }
  // Plain new, because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<tstore>(new tstore(std::move(dir), std::move(options)));
}

tstore::tstore(std::string dir, TStoreOptions options)
    : dir_(std::move(dir)),
      env_(options.env ? options.env : DefaultFileEnv()),
      log_(std::move(options.log)) {
  if (!dir_.empty()) {
    if (auto fs = env_->FileSystemOf(dir_)) fs_ = *fs;
  }
}

tstore::~tstore() { close(); }

std::string tstore::Path(std::string_view name) const {
  return fmt::format("{}/{}", dir_, name);
}

Expected<std::unique_ptr<recFile>> tstore::Open(std::string_view name, RecordKind kind, uint64_t knownSize) {
  RecFileOptions o;
  o.env = env_;
  o.log = log_;
  o.knownSize = knownSize;
  return openRecFile(Path(name), kind, o);
}

void tstore::warn(const Error& err) {
  if (log_) log_(LogLevel::kWarn, fmt::format("store {}: {}", dir_, err.message()));
}

// Limits repeats per key. After a warning at second 100, one at 159 is dropped and one at 160 is
// logged. Dropped warnings do not move the remembered time, so a steady failure is still reported
// once a minute.
void tstore::warnOnce(const std::string& key, const Error& err) {
  int64_t now = env_->NowUnixSeconds();
  auto it = warnAt_.find(key);
  // A clock set back past the remembered time lets the warning through.
  if (it != warnAt_.end() && now >= it->second && now - it->second < kWarnIntervalSec) return;
  warnAt_[key] = now;
  warn(err);
}

// `h` must be the member itself and not a moved copy: the address tells which rollup level failed,
// and resetting it is what makes the next append reopen the file. After a true result the handle
// is null and must not be used.
bool tstore::fail(std::unique_ptr<recFile>& h, const Expected<void>& r) {
  if (r) return false;
  // The name is taken before the handle is dropped, as it comes from the handle's own path.
  std::string base = h ? fs::path(h->path()).filename().string() : std::string();
  // Dropping the handle closes the descriptor without writing the buffer: the
  // next append reopens the file, and opening cuts any torn tail.
  idle_ = idleSizes{};
  if (h) {
    for (int l = 0; l < kAggLevels; ++l) {
      if (&h == &agg_[l]) aggName_[l].clear();
    }
    h->Abandon();
    h.reset();
  }
  errMsg_ = r.error().message();
  warnOnce(base, r.error());
  return true;
}

// Makes buffered records visible to readers, which open the files by path and do not see the
// buffers. It does not force anything to disk. A handle that fails is dropped by fail() and the
// others still get their flush. Caller holds mu_.
void tstore::flushLocked() {
  if (raw_) fail(raw_, raw_->Flush());
  if (routes_) fail(routes_, routes_->Flush());
  if (changes_) fail(changes_, changes_->Flush());
  for (auto& a : agg_) {
    if (a) fail(a, a->Flush());
  }
}

void tstore::appendSample(const csample& cs) {
  if (!persistent()) return;
  std::lock_guard lock(mu_);
  int64_t day = dayStart(cs.t);
  // A round of another UTC day ends the current file. The test is for a different day and not a
  // later one, so a clock that went back also switches files. rawDay_ means something only while
  // raw_ is open.
  if (raw_ && rawDay_ != day) {
    if (auto r = raw_->closeNoSync(); !r) warn(r.error());
    raw_.reset();
  }
  if (!raw_) {
    std::string name = rawName(day);
    auto f = Open(name, RecordKind::kRawSamples);
    if (!f) {
      errMsg_ = f.error().message();
      warnOnce(name, f.error());
      return;
    }
    raw_ = std::move(*f);
    rawDay_ = day;
  }
  std::vector<uint8_t>& buf = EncodeScratch();
  // The round is encoded against the start of its day, and readers must pass the same base, which
  // they take from the file name.
  encodeSample(buf, cs, day);
  // A good append here is what clears the failure text. Route, change and rollup writes can set it
  // but do not clear it.
  if (!fail(raw_, raw_->Append(buf))) errMsg_.clear();
}

// Opens the file if needed and writes the queue from the front, which keeps the order of arrival.
// Called on every new route and on every sync, so a route left behind by a failure is tried again
// then. Caller holds mu_.
void tstore::writeRoutesLocked() {
  if (pendRoutes_.empty()) return;
  if (!routes_) {
    // The exchange uses the remembered size up at once. It would be wrong after the first append,
    // and if this open fails the next attempt goes without it.
    auto f = Open(kRoutesFile, RecordKind::kRoutes, std::exchange(idle_.routes, 0));
    if (!f) {
      errMsg_ = f.error().message();
      warnOnce(std::string(kRoutesFile), f.error());
      return;
    }
    routes_ = std::move(*f);
  }
  while (!pendRoutes_.empty()) {
    std::vector<uint8_t>& buf = EncodeScratch();
    encodeRoute(buf, pendRoutes_.front());
    if (fail(routes_, routes_->Append(buf))) return;
    if (fail(routes_, routes_->Flush())) return;
    // A route leaves the queue only after both the append and the flush succeeded. On a failure it
    // stays at the front and the ones behind it wait.
    pendRoutes_.erase(pendRoutes_.begin());
  }
}

// Works like writeRoutesLocked, but each record is the change as JSON text, which loadChanges
// parses back. Caller holds mu_.
void tstore::writeChangesLocked() {
  if (pendChanges_.empty()) return;
  if (!changes_) {
    auto f = Open(kChangesFile, RecordKind::kRouteChanges, std::exchange(idle_.changes, 0));
    if (!f) {
      errMsg_ = f.error().message();
      warnOnce(std::string(kChangesFile), f.error());
      return;
    }
    changes_ = std::move(*f);
  }
  while (!pendChanges_.empty()) {
    std::string json = model::ToJson(pendChanges_.front());
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    if (fail(changes_, changes_->Append(bytes))) return;
    if (fail(changes_, changes_->Flush())) return;
    pendChanges_.erase(pendChanges_.begin());
  }
}

void tstore::appendRoute(const route& r) {
  if (!persistent()) return;
  std::lock_guard lock(mu_);
  pendRoutes_.push_back(r);
  writeRoutesLocked();
}

void tstore::appendChange(const model::RouteChange& c) {
  if (!persistent()) return;
  std::lock_guard lock(mu_);
  // The count and the tail are updated before the write and whatever its outcome, so
  // rewriteChanges can still add a change that never reached the disk.
  ++changeGen_;
  changeTail_.push_back(c);
  // Drops the oldest change beyond kChangeTailSize. The tail therefore holds the latest changes in
  // order, and its last n entries are the last n appended.
  if (changeTail_.size() > kChangeTailSize) changeTail_.erase(changeTail_.begin());
  pendChanges_.push_back(c);
  writeChangesLocked();
}

int64_t tstore::changeMark() {
  std::lock_guard lock(mu_);
  return changeGen_;
}

void tstore::appendAgg(const aggRecord& rec) {
  if (!persistent() || rec.level < 0 || rec.level >= kAggLevels) return;
  std::lock_guard lock(mu_);
  int l = rec.level;
  std::string name = aggFile(l, rec.start);
  // A rollup belonging to another period closes the current file. aggName_ can also be set while
  // the handle is null, after closeIdleLocked, so both are tested.
  if (agg_[l] && aggName_[l] != name) {
    if (auto r = agg_[l]->closeNoSync(); !r) warn(r.error());
    agg_[l].reset();
    aggName_[l].clear();
  }
  if (!agg_[l]) {
    const uint64_t known = std::exchange(idle_.agg[l], 0);
    // The remembered size belongs to the file in aggName_. If level 0 was closed idle on
    // "m1-20240309.bin" and this rollup goes to "m1-20240310.bin", the size says nothing about the
    // new file and 0 is passed.
    auto f = Open(name, RecordKind::kRollups, aggName_[l] == name ? known : 0);
    if (!f) {
      errMsg_ = f.error().message();
      warnOnce(name, f.error());
      return;
    }
    agg_[l] = std::move(*f);
    aggName_[l] = name;
  }
  std::vector<uint8_t>& buf = EncodeScratch();
  encodeAgg(buf, rec);
  fail(agg_[l], agg_[l]->Append(buf));
}

void tstore::sync() {
  if (!persistent()) return;
  std::lock_guard lock(mu_);
  // Idle files are closed before the queues are written, so only files with unsynced data, those
  // reopened for a queued record and the raw file take part in the loop below.
  closeIdleLocked();
  writeRoutesLocked();
  writeChangesLocked();
  for (auto* h : {&routes_, &raw_, &changes_, &agg_[0], &agg_[1], &agg_[2]}) {
    if (*h) fail(*h, (*h)->Sync());
  }
}

// The first half of a sync. The lock is released on return, so appends may continue while the
// caller syncs the file system; the serial and size noted for each file let markSynced tell what
// that sync covered.
tstore::syncMark tstore::flushForSync() {
  syncMark m;
  if (!persistent()) return m;
  std::lock_guard lock(mu_);
  closeIdleLocked();
  writeRoutesLocked();
  writeChangesLocked();
  size_t i = 0;
  // The order of this list fixes the slot of each handle in the mark. markSynced walks the same
  // order, and both must change together.
  for (auto* h : {&routes_, &raw_, &changes_, &agg_[0], &agg_[1], &agg_[2]}) {
    auto& slot = m.files[i++];
    // A skipped or failed handle leaves its slot at zero, which markSynced takes as nothing to
    // mark.
    if (!*h || !(*h)->dirty()) continue;
    if (fail(*h, (*h)->Flush())) continue;
    slot = {(*h)->serial(), (*h)->size()};
    m.any = true;
  }
  return m;
}

void tstore::markSynced(const syncMark& mark) {
  if (!persistent() || !mark.any) return;
  std::lock_guard lock(mu_);
  size_t i = 0;
  for (auto* h : {&routes_, &raw_, &changes_, &agg_[0], &agg_[1], &agg_[2]}) {
    const auto& [serial, size] = mark.files[i++];
    // The serial must still match, since the member may by now hold another file or a reopened
    // one. The flushed size is passed so that the handle can tell bytes appended since from those
    // the sync covered.
    if (*h && serial != 0 && (*h)->serial() == serial) (*h)->markSynced(size);
  }
}

void tstore::closeIdleLocked() {
  auto closeIfIdle = [&](std::unique_ptr<recFile>& h, uint64_t& size) {
    // Leaves the remembered size alone when the handle is already null, so a size from an earlier
    // close survives repeated syncs.
    if (!h || h->dirty()) return;
    uint64_t at = h->size();
    if (auto r = h->closeNoSync(); !r) {
      warn(r.error());
      // After a failed close the size is not relied on, and 0 makes the next open go without it.
      at = 0;
    }
    h.reset();
    size = at;
  };
  closeIfIdle(routes_, idle_.routes);
  closeIfIdle(changes_, idle_.changes);
  // aggName_ is kept on purpose: it says which file the remembered size is for, and appendAgg
  // compares against it.
  for (int l = 0; l < kAggLevels; ++l) closeIfIdle(agg_[l], idle_.agg[l]);
}

// Closes all six handles through Close(), unlike the idle path with closeNoSync(). An error is
// logged and the handle is dropped all the same, so none is left open. Caller holds mu_.
void tstore::closeLocked() {
  idle_ = idleSizes{};
  for (auto* h : {&raw_, &routes_, &changes_, &agg_[0], &agg_[1], &agg_[2]}) {
    if (*h) {
      if (auto r = (*h)->Close(); !r) warn(r.error());
      h->reset();
    }
  }
  for (auto& n : aggName_) n.clear();
}

void tstore::close() {
  if (!persistent()) return;
  std::lock_guard lock(mu_);
  closeLocked();
}

std::string tstore::failure() {
  std::lock_guard lock(mu_);
  return errMsg_;
}

Expected<void> tstore::purge() {
  if (!persistent()) return {};
  std::lock_guard lock(mu_);
  closeLocked();
  // Nothing queued or remembered from before may reach the fresh folder:
  // a route still queued after a failed write would come back with its old
  // id, and a rewrite prepared earlier would bring back the old changes.
  pendRoutes_.clear();
  pendChanges_.clear();
  changeTail_.clear();
  // Raising the counter puts the purge mark above every mark handed out before. If the last mark
  // was 7, purgeMark_ becomes 8: a rewrite with mark 7 is refused, and one with a mark taken after
  // the purge passes.
  purgeMark_ = ++changeGen_;
  errMsg_.clear();
  warnAt_.clear();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) return Fail(Error(fmt::format("remove {}: {}", dir_, ec.message())));
  return MakeDirs(dir_);
}

// Takes commentsMu_ and not mu_, so a slow comment write does not hold up the appends.
void tstore::saveComments(const std::vector<model::Comment>& list, uint64_t version) {
  if (!persistent()) return;
  std::lock_guard lock(commentsMu_);
  if (version != 0) {
    if (version <= commentsVersion_) return;
    commentsVersion_ = version;
  }
  std::string text = IndentJson(model::ToJson(list));
  if (auto r = writeFileAtomicUnique(Path(kCommentsFile), text, 0600); !r) warn(r.error());
}

void tstore::loadRoutes(const std::function<void(route)>& load) {
  if (!persistent()) return;
  auto r = readRecords(
      Path(kRoutesFile), RecordKind::kRoutes,
      [&](std::span<const uint8_t> p) {
        // A record that does not decode is skipped, and returning true goes on with the next one.
        if (auto rt = decodeRoute(p)) load(std::move(*rt));
        return true;
      },
      env_);
  if (!r) warn(r.error());
}

std::vector<model::RouteChange> tstore::loadChanges() {
  std::vector<model::RouteChange> out;
  if (!persistent()) return out;
  auto r = readRecords(
      Path(kChangesFile), RecordKind::kRouteChanges,
      [&](std::span<const uint8_t> p) {
        std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
        if (auto c = model::FromJson<model::RouteChange>(text)) out.push_back(std::move(*c));
        return true;
      },
      env_);
  if (!r) warn(r.error());
  return out;
}

// All or nothing: one entry that does not decode empties the result. A missing file gives an empty
// list without a warning, and a JSON null counts as an empty list.
std::vector<model::Comment> tstore::loadComments() {
  if (!persistent()) return {};
  std::string path = Path(kCommentsFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal may interrupt the read before any data arrives; that is retried and not taken for
    // the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_array() || j.is_null())) {
    warn(Error(fmt::format("{}: not a JSON array of comments", path)));
    return {};
  }
  std::vector<model::Comment> out;
  if (j.is_null()) return out;
  for (const auto& e : j) {
    model::Comment c;
    if (auto r = model::DecodeJson(e, c); !r) {
      warn(Error::Wrap(path, r.error()));
      return {};
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the folder without taking mu_, so files may come and go meanwhile. Sorting makes the first
// name the oldest and the last the newest within one prefix, which the callers rely on. If listing
// fails, the names found so far are returned.
std::vector<std::string> tstore::files(std::string_view prefix) {
  std::vector<std::string> out;
  if (!persistent()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (StartsWith(name, prefix) && EndsWith(name, kBinSuffix)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void tstore::readRaw(int64_t from, int64_t to, const SampleFn& fn) {
  if (!persistent() || from >= to) return;
  {
    std::lock_guard lock(mu_);
    flushLocked();
  }
  std::string first = rawName(dayStart(from));
  // `to` is excluded, so the last file is the one holding to - 1. When `to` is exactly midnight,
  // the day that starts there is not opened.
  std::string last = rawName(dayStart(to - 1));
  csample cs;
  bool stop = false;
  for (const std::string& name : files(kRawPrefix)) {
    if (name < first || name > last) continue;
    auto daySec = ParsePeriod(Stem(name, kRawPrefix), 8);
    if (!daySec) continue;
    int64_t base = *daySec * 1000;
    auto r = readRecords(
        Path(name), RecordKind::kRawSamples,
        [&](std::span<const uint8_t> p) {
          // Rounds before the range (most of a day file) are passed over
          // on their time alone.
          std::optional<int64_t> t = peekSampleTime(p, base);
          if (!t || *t < from) return true;
          if (!decodeSampleInto(p, base, cs)) return true;
          // Rounds in a file are taken to be in time order, so the first one at or past `to` ends
          // this file.
          if (cs.t >= to) return false;
          // Returning false ends only the current file, so `stop` carries the caller's wish out to
          // the loop over the files.
          if (!fn(cs)) stop = true;
          return !stop;
        },
        env_);
    if (!r) warn(r.error());
    if (stop) return;
  }
}

void tstore::readAgg(int level, int64_t from, int64_t to, const AggFn& fn) {
  if (!persistent() || from >= to || level < 0 || level >= kAggLevels) return;
  {
    std::lock_guard lock(mu_);
    flushLocked();
  }
  std::string first = aggFile(level, from);
  // Takes the same approach as readRaw, with seconds for milliseconds: `to` is excluded, so a
  // range ending at a period boundary does not open the next file.
  std::string last = aggFile(level, to - 1);
  bool stop = false;
  for (const std::string& name : files(kAggPrefix[level])) {
    if (name < first || name > last) continue;
    auto r = readRecords(
        Path(name), RecordKind::kRollups,
        [&](std::span<const uint8_t> p) {
          std::optional<int64_t> start = peekAggStart(p);
          if (!start || *start < from) return true;
          auto rec = decodeAgg(p);
          // The peeked start only rules records out cheaply. The decoded record is checked again,
          // and one of another level is skipped.
          if (!rec || rec->level != level || rec->start < from) return true;
          if (rec->start >= to) return false;
          if (!fn(*rec)) stop = true;
          return !stop;
        },
        env_);
    if (!r) warn(r.error());
    if (stop) return;
  }
}

// Looks for the first round that decodes, oldest file first, and stops reading at once when it has
// one. A file with none is passed over, so the answer may come from a later day.
int64_t tstore::oldestRaw() {
  if (!persistent()) return 0;
  {
    std::lock_guard lock(mu_);
    flushLocked();
  }
  csample cs;
  for (const std::string& name : files(kRawPrefix)) {
    auto daySec = ParsePeriod(Stem(name, kRawPrefix), 8);
    if (!daySec) continue;
    int64_t found = 0;
    bool any = false;
    auto r = readRecords(
        Path(name), RecordKind::kRawSamples,
        [&](std::span<const uint8_t> p) {
          if (!decodeSampleInto(p, *daySec * 1000, cs)) return true;
          found = cs.t;
          any = true;
          return false;
        },
        env_);
    if (!r) warn(r.error());
    if (any) return found;
  }
  return 0;
}

// Answers from the file names alone, without a flush or a read, so the result is midnight of the
// oldest day and may lie before its first round.
int64_t tstore::rawKeptFrom() {
  for (const std::string& name : files(kRawPrefix)) {
    if (auto d = ParsePeriod(Stem(name, kRawPrefix), 8)) return *d * 1000;
  }
  return 0;
}

bool tstore::hasRawAfter(int64_t t) {
  std::vector<std::string> names = files(kRawPrefix);
  if (names.empty()) return false;
  const std::string& newest = names.back();
  std::string mine = rawName(dayStart(t));
  // The newest name settles most cases: a later day's file gives true and an earlier one false,
  // without reading. Only when the newest file is the day of `t` are its rounds compared.
  if (newest > mine) return true;
  if (newest < mine) return false;
  {
    std::lock_guard lock(mu_);
    flushLocked();
  }
  bool found = false;
  int64_t base = dayStart(t);
  csample cs;
  auto r = readRecords(
      Path(newest), RecordKind::kRawSamples,
      [&](std::span<const uint8_t> p) {
        std::optional<int64_t> at = peekSampleTime(p, base);
        // The time alone is not enough; the round must also decode, or a damaged record would
        // count as a later one.
        if (at && *at > t && decodeSampleInto(p, base, cs)) found = true;
        return !found;
      },
      env_);
  if (!r) warn(r.error());
  return found;
}

int64_t tstore::lastAgg(int level) {
  if (level < 0 || level >= kAggLevels) return 0;
  std::vector<std::string> names = files(kAggPrefix[level]);
  if (names.empty()) return 0;
  {
    std::lock_guard lock(mu_);
    flushLocked();
  }
  // Goes from the newest file back until one yields a start above zero, so an empty or unreadable
  // newest file does not hide the older ones.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    // Starts are read without decoding; only the record that holds the
    // largest one is decoded, and should it not decode the file is scanned
    // again record by record (a damaged record is rare).
    int64_t best = 0;
    std::vector<uint8_t> bestBytes;
    auto r = readRecords(
        Path(*it), RecordKind::kRollups,
        [&](std::span<const uint8_t> p) {
          if (auto start = peekAggStart(p); start && *start > best) {
            best = *start;
            // The bytes are copied because the span belongs to the reader, and the record is
            // decoded only after the read has ended.
            bestBytes.assign(p.begin(), p.end());
          }
          return true;
        },
        env_);
    if (!r) warn(r.error());
    if (best != 0 && !decodeAgg(bestBytes)) {
      best = 0;
      (void)readRecords(
          Path(*it), RecordKind::kRollups,
          [&](std::span<const uint8_t> p) {
            if (auto rec = decodeAgg(p); rec && rec->start > best) best = rec->start;
            return true;
          },
          env_);
    }
    if (best != 0) return best;
  }
  return 0;
}

int64_t tstore::oldestAgg(int level) {
  if (level < 0 || level >= kAggLevels) return 0;
  std::vector<std::string> names = files(kAggPrefix[level]);
  if (names.empty()) return 0;
  // The period comes from the name alone, so it can lie before the first rollup: "m15-202403.bin"
  // gives 1 March even if its first record is later.
  return ParsePeriod(Stem(names.front(), kAggPrefix[level]), kAggStemLen[level]).value_or(0);
}

// Picks the expired names under mu_ and removes them while still holding it, so no writer can open
// one of them in between.
int tstore::retention(int64_t nowMs, int64_t rawDays, int64_t rollupDays, int64_t m15Days) {
  if (!persistent()) return 0;
  const ExpiryCuts cuts = CutsAt(nowMs, rawDays, rollupDays, m15Days);
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::vector<std::string> doomed;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!Expired(name, it->path(), cuts)) continue;
    // Never pull a file out from under an open writer.
    std::string path = Path(name);
    if (raw_ && raw_->path() == path) continue;
    bool open = false;
    for (auto& a : agg_) open = open || (a && a->path() == path);
    if (!open) doomed.push_back(std::move(name));
  }
  return removeFiles(dir_, doomed, env_, log_);
}

// Writes the whole list to a temporary file and renames it over the old one, so a failure before
// the rename leaves "changes.bin" as it was. The caller must have closed changes_, since an open
// handle would go on writing to the replaced file.
void tstore::rewriteChangesLocked(const std::vector<model::RouteChange>& list) {
  idle_.changes = 0;
  std::string path = Path(kChangesFile);
  std::string tmp = path + ".tmp";
  (void)env_->Remove(tmp);
  RecFileOptions o;
  o.env = env_;
  o.log = log_;
  auto f = openRecFile(tmp, RecordKind::kRouteChanges, o);
  if (!f) {
    warn(f.error());
    return;
  }
  Expected<void> r;
  for (const auto& c : list) {
    std::string json = model::ToJson(c);
    r = (*f)->Append(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    if (!r) break;
  }
  Expected<void> cr = (*f)->Close();
  // The close is checked too, since buffered records may fail only then. An earlier append error
  // takes precedence.
  if (r && !cr) r = cr;
  if (!r) {
    warn(r.error());
    (void)env_->Remove(tmp);
    return;
  }
  if (auto rr = env_->Rename(tmp, path); !rr) {
    warn(rr.error());
    return;
  }
  // The queue is emptied only once the new file is in place. On every earlier return it stays for
  // the next writeChangesLocked.
  pendChanges_.clear();
}

void tstore::rewriteChanges(std::vector<model::RouteChange> list, int64_t mark) {
  if (!persistent()) return;
  std::lock_guard lock(mu_);
  // The list was copied before the folder was purged: it is history that
  // the purge has already dropped.
  if (mark < purgeMark_) return;
  idle_.changes = 0;
  if (changes_) {
    if (auto r = changes_->Close(); !r) warn(r.error());
    changes_.reset();
  }
  // The number of changes appended since the list was copied. With mark 10 and changeGen_ 12 the
  // last two entries of the tail are added, so changes that arrived while the list was prepared
  // are not lost.
  int64_t n = changeGen_ - mark;
  if (n > 0) {
    size_t take = static_cast<size_t>(n);
    if (take > changeTail_.size()) {
      warn(Error(
          "route changes appended during retention exceed the remembered tail; some may be "
          "missing from changes.bin"));
      take = changeTail_.size();
    }
    list.insert(list.end(), changeTail_.end() - static_cast<std::ptrdiff_t>(take),
                changeTail_.end());
  }
  rewriteChangesLocked(list);
}

// Closes the raw and rollup files, then compares each name with the name that `ms` itself would
// have. Later files are renamed whole, the equal one is split record by record, and earlier ones
// are left alone. Names without a raw or rollup prefix are passed over, among them routes, changes
// and earlier "skew-" files. It stops at the first error; what was moved by then stays moved.
std::pair<int64_t, Expected<void>> tstore::setAsideAfter(int64_t ms) {
  if (!persistent()) return {0, {}};
  std::lock_guard lock(mu_);
  idle_ = idleSizes{};
  // These handles must be closed first, or a writer would go on appending to a file under its new
  // name.
  for (auto* h : {&raw_, &agg_[0], &agg_[1], &agg_[2]}) {
    if (*h) {
      if (auto r = (*h)->Close(); !r) warn(r.error());
      h->reset();
    }
  }
  for (auto& n : aggName_) n.clear();

  std::string stamp = std::to_string(env_->NowUnixSeconds());
  std::string cut = rawName(dayStart(ms));
  int64_t msSec = FloorDiv(ms, 1000);
  // The names are collected before anything is renamed, because renames during a directory walk
  // may hide entries or show new ones.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return {0, Fail(Error(fmt::format("read {}: {}", dir_, ec.message())))};
  std::sort(names.begin(), names.end());

  int64_t moved = 0;
  RecFileOptions o;
  o.env = env_;
  o.log = log_;
  for (const std::string& name : names) {
    if (!EndsWith(name, kBinSuffix)) continue;
    // The 4 is the length of ".bin". "raw-20240310.bin" set aside at second 1710028800 becomes
    // "skew-raw-20240310-1710028800.bin"; the stamp keeps files set aside at different seconds
    // apart.
    std::string skew = fmt::format("skew-{}-{}.bin", name.substr(0, name.size() - 4), stamp);
    if (StartsWith(name, kRawPrefix)) {
      auto daySec = ParsePeriod(Stem(name, kRawPrefix), 8);
      if (!daySec) continue;
      if (name > cut) {
        int64_t frames = 0;
        // The whole file moves, so its records are counted without decoding, and before the rename
        // while the old path still exists.
        auto r = readRecords(
            Path(name), RecordKind::kRawSamples,
            [&](std::span<const uint8_t>) {
              ++frames;
              return true;
            },
            env_);
        if (!r) return {moved, Fail(r.error())};
        if (auto rr = env_->Rename(Path(name), Path(skew)); !rr) return {moved, Fail(rr.error())};
        moved += frames;
      } else if (name == cut) {
        int64_t n = 0;
        csample cs;
        auto r = splitRecords(
            Path(name), Path(skew), RecordKind::kRawSamples,
            [&](std::span<const uint8_t> p) {
              // True keeps a round in its file and false moves it. One that does not decode has no
              // known time and stays.
              if (!decodeSampleInto(p, *daySec * 1000, cs) || cs.t <= ms) return true;
              ++n;
              return false;
            },
            o);
        if (!r) return {moved, Fail(r.error())};
        moved += n;
      }
      continue;
    }
    int level = LevelOfName(name);
    if (level < 0) continue;
    std::string levelCut = aggFile(level, msSec);
    if (name > levelCut) {
      if (auto rr = env_->Rename(Path(name), Path(skew)); !rr) return {moved, Fail(rr.error())};
    } else if (name == levelCut) {
      int64_t res = kAggResolution[level];
      auto r = splitRecords(
          Path(name), Path(skew), RecordKind::kRollups,
          [&](std::span<const uint8_t> p) {
            auto rec = decodeAgg(p);
            // A rollup is judged by its end, because it may hold rounds from after `ms`. A
            // one-minute rollup starting at 600 ends at 660: with ms 660,000 it stays, with
            // 659,000 it moves. Rollups are not counted in the result.
            return !rec || (rec->start + res) * 1000 <= ms;
          },
          o);
      if (!r) return {moved, Fail(r.error())};
    }
  }
  return {moved, {}};
}

// Applies the same Expired test as a live store, but changes nothing. An entry that does not
// expire, a subfolder included, counts as kept.
OrphanExpiry planOrphanExpiry(const std::string& dir, int64_t nowMs, int64_t rawDays,
                              int64_t rollupDays) {
  OrphanExpiry plan;
  const ExpiryCuts cuts = CutsAt(nowMs, rawDays, rollupDays, kFifteenMinuteKeepDays);
  std::error_code ec;
  bool kept = false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (Expired(name, it->path(), cuts)) {
      plan.expired.push_back(std::move(name));
    } else {
      kept = true;
    }
  }
  // A listing that failed may have missed entries, so the folder is then not reported as emptied.
  plan.emptied = !ec && !kept;
  return plan;
}

int removeFiles(const std::string& dir, const std::vector<std::string>& names, FileEnv* env,
                const LogFunc& log) {
  if (env == nullptr) env = DefaultFileEnv();
  int removed = 0;
  for (const std::string& name : names) {
    auto r = env->Remove(fmt::format("{}/{}", dir, name));
    if (r) {
      ++removed;
    } else if (!r.error().Is(kErrNotExist) && log) {
      log(LogLevel::kWarn, fmt::format("store {}: {}", dir, r.error().message()));
    }
  }
  return removed;
}

int retainOrphanFolder(const std::string& dir, int64_t nowMs, int64_t rawDays, int64_t rollupDays,
                       TStoreOptions options) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return 0;
  OrphanExpiry plan = planOrphanExpiry(dir, nowMs, rawDays, rollupDays);
  int removed = removeFiles(dir, plan.expired, options.env, options.log);
  // The folder is looked at again and not judged by the plan, since a removal may have failed or a
  // file may have appeared. fs::remove deletes a folder only when it is empty, so an entry created
  // after the check makes it fail and is not lost.
  if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
  return removed;
}

}  // namespace tarnd::core
