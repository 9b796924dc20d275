// eventLog: the record of what the alerts did. Every event goes into a
// bounded in-memory list (the newest kEventLogMax) and, with a data folder,
// is appended as one JSON line to "alert-events.ndjson" (mode 0600), which
// becomes "alert-events.1.ndjson" once it passes kEventLogRotateBytes.
//
// Opening reads the list back from the rotated file and the current one,
// newest kept; a torn last line (a crash in the middle of an append) and
// lines that do not read as events are skipped, and the next append starts
// on a line of its own. Write failures are not reported: the event stays in
// memory and the next event tries the file again. After close() events are
// kept in memory only; the file is never reopened.
//
// Thread-safe: every operation takes the log's own lock, which may be taken
// with the engine lock held (never the other way round).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/wall_time.h"
#include "core/events/event_ring.h"
#include "model/alert.h"

namespace tarnd::core {

inline constexpr size_t kEventLogMax = 5'000;
inline constexpr size_t kEventListDefault = 500;
inline constexpr uint64_t kEventLogRotateBytes = 4'194'304;
inline constexpr std::string_view kEventLogName = "alert-events.ndjson";
inline constexpr std::string_view kEventLogRotatedName = "alert-events.1.ndjson";

class eventLog {
 public:
  // The log of data folder `dir`; an empty dir keeps events in memory only.
  // A missing or unreadable file gives an empty list. `max` is for tests.
  static std::unique_ptr<eventLog> open(const std::string& dir, size_t max = kEventLogMax);
  ~eventLog();
  eventLog(const eventLog&) = delete;
  eventLog& operator=(const eventLog&) = delete;

  void add(model::AlertEvent ev);
  // The events after `after` (all when zero), oldest first, at most the
  // newest `limit`; a limit of 0 or less, or above the bound, means 500.
  std::vector<model::AlertEvent> list(WallTime after, int64_t limit) const;
  // Closes the file; later events stay in memory.
  void close();
  // The file, empty for a memory-only log.
  const std::string& path() const { return path_; }

 private:
  eventLog(std::string path, size_t max) : path_(std::move(path)), mem_(max) {}
  void appendLocked(const model::AlertEvent& ev);
  bool openFileLocked();
  void closeFileLocked();

  const std::string path_;
  mutable std::mutex mu_;
  eventRing mem_;        // guarded by mu_
  int fd_ = -1;          // guarded by mu_; -1 while not open
  uint64_t size_ = 0;    // guarded by mu_; bytes in the open file
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tarnd::core
