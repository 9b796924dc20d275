// recFile: one open, append-only record file, and the whole-file operations
// readRecords and splitRecords.
//
// Opening recovers the file: a tail that a crashed writer left unfinished is
// cut silently; a damaged frame is cut together with everything after it,
// but those bytes are first kept in a side file "<path>.corrupt-<unix
// seconds>" (with "-2", "-3"... appended when that name is taken) and the
// cut is logged at level error, so intact records behind a damaged spot can
// still be rescued by hand. When the side file cannot be written (a full
// disk), the bytes are cut all the same, so appending goes on, and the log
// line says that they were lost. No reader takes the side file for a record
// file: history file names end in ".bin".
//
// A recFile is not safe for concurrent use; its owner serialises calls.
// readRecords opens its own handle and may run while a writer appends: it
// sees the frames flushed so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "core/history/file_env.h"
#include "core/history/record_format.h"

namespace tarnd::core {

// What follows a record file's name in the name of a side file of its
// damaged bytes.
inline constexpr std::string_view kCorruptSideMark = ".corrupt-";

struct RecFileOptions {
  FileEnv* env = nullptr;  // nullptr: DefaultFileEnv()
  LogFunc log;             // receives the report of a cut damaged tail; may be empty
  // The size at which this process closed the file, all of it flushed: a
  // file still of exactly that size is taken as it is, without reading it
  // for a torn or damaged tail. 0: always read.
  uint64_t knownSize = 0;
};

class recFile {
 public:
  ~recFile();  // flushes and closes without syncing if still open
  recFile(const recFile&) = delete;
  recFile& operator=(const recFile&) = delete;

  // Appends one frame through the 32 KiB write buffer. Fails, changing
  // nothing, when a needed flush fails or the payload is above kMaxPayload.
  [[nodiscard]] Expected<void> Append(std::span<const uint8_t> payload);
  // Writes the buffer to the file and gives its room back. A failed flush
  // keeps the buffer, so a later flush writes the same bytes at the same
  // offset again.
  [[nodiscard]] Expected<void> Flush();
  // When records were appended since the last sync: flushes and forces the
  // file to stable storage.
  [[nodiscard]] Expected<void> Sync();
  // After the file's flushed bytes were forced out by other means (a sync
  // of its whole file system): clears `dirty` when nothing was appended
  // since the logical size was `flushedSize` and that size was flushed.
  void markSynced(uint64_t flushedSize);
  // Flushes and closes; returns the flush error if any, else the close error.
  [[nodiscard]] Expected<void> closeNoSync();
  // Syncs and closes; returns the sync error if any, else the close error.
  [[nodiscard]] Expected<void> Close();
  // Drops the buffered bytes and closes at once, after a failed write: the
  // next opening of the file cuts whatever torn frame the failure left.
  void Abandon();

  const std::string& path() const { return path_; }
  // Logical length: header plus every frame appended (flushed or not).
  uint64_t size() const { return size_; }
  bool dirty() const { return dirty_; }
  // Unique among the files opened by this process, so a later check can
  // tell that a handle is still the same open file.
  uint64_t serial() const { return serial_; }

 private:
  friend Expected<std::unique_ptr<recFile>> openRecFile(const std::string& path, RecordKind kind,
                                                        const RecFileOptions& options);
  recFile(std::string path, std::unique_ptr<RecordFileHandle> f, uint64_t size);

  Expected<void> CheckOpen() const;
  // Writes `bytes` at flushed_; on failure cuts whatever part landed.
  Expected<void> WriteOut(std::span<const uint8_t> bytes);
  // Writes and empties the buffer, keeping its room.
  Expected<void> WriteBuffer();
  Expected<void> CloseHandle();

  std::string path_;
  std::unique_ptr<RecordFileHandle> f_;  // null once closed
  std::vector<uint8_t> w_;    // buffered bytes, to be written at flushed_
  uint64_t flushed_;          // file offset just after the last written byte
  uint64_t size_;
  bool dirty_ = false;
  uint64_t serial_;
};

// Opens (creating with mode 0644) and recovers the file at `path`, ready for
// appending. Fails with "<path>: not a record file of the expected kind" for
// a foreign header or another kind (the file is left untouched), with the
// system error otherwise.
[[nodiscard]] Expected<std::unique_ptr<recFile>> openRecFile(const std::string& path,
                                                             RecordKind kind,
                                                             const RecFileOptions& options = {});

// Calls fn(payload) for every intact frame from the front until fn returns
// false or the first torn or damaged frame, which ends reading without an
// error. The view is valid only during the call. A missing file or one
// shorter than the header yields nothing; a foreign header fails as above,
// and so does a read error.
using RecordVisitor = std::function<bool(std::span<const uint8_t> payload)>;
[[nodiscard]] Expected<void> readRecords(const std::string& path, RecordKind kind,
                                         const RecordVisitor& fn, FileEnv* env = nullptr);

// Moves every frame of `src` for which keep(payload) is false into a new
// file `dst` (replacing any), then rewrites `src` with the rest through
// "<src>.tmp" and a rename. When nothing is to move, nothing changes.
using RecordPredicate = std::function<bool(std::span<const uint8_t> payload)>;
[[nodiscard]] Expected<void> splitRecords(const std::string& src, const std::string& dst,
                                          RecordKind kind, const RecordPredicate& keep,
                                          const RecFileOptions& options = {});

}  // namespace tarnd::core
