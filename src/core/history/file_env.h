// FileEnv: every file access of the record files goes through this small
// interface, so tests can inject failures (a failing Nth write, a full disk)
// and the platform calls sit in one place.
//
// Errors are system errors with the operation and the path in the text
// ("open /x/raw-20260101.bin: No such file or directory"); a missing file is
// recognisable with Is(kErrNotExist). Implementations must be safe to use
// from several threads; one RecordFileHandle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tarnd::core {

// Wrapped by the error of any operation on a file or folder that does not exist.
extern const Error kErrNotExist;

// An open file addressed by offset (no shared file position).
class RecordFileHandle {
 public:
  virtual ~RecordFileHandle() = default;

  virtual Expected<uint64_t> Size() = 0;
  // Reads up to dst.size() bytes at `offset`; fewer only at the end of the
  // file (0 at or past it).
  virtual Expected<size_t> ReadAt(uint64_t offset, std::span<uint8_t> dst) = 0;
  // Writes all of `data` at `offset`, or fails (some of it may have landed).
  virtual Expected<void> WriteAt(uint64_t offset, std::span<const uint8_t> data) = 0;
  virtual Expected<void> Truncate(uint64_t size) = 0;
  // Forces written data to stable storage.
  virtual Expected<void> Sync() = 0;
  // Releases the file; any later call fails. Called by the destructor when
  // the owner did not.
  virtual Expected<void> Close() = 0;
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // Opens for reading only.
  virtual Expected<std::unique_ptr<RecordFileHandle>> OpenRead(const std::string& path) = 0;
  // Opens for reading and writing, creating the file with mode 0644 if missing.
  virtual Expected<std::unique_ptr<RecordFileHandle>> OpenReadWrite(const std::string& path) = 0;
  // Creates a new file that must not exist yet (mode 0644).
  virtual Expected<std::unique_ptr<RecordFileHandle>> CreateNew(const std::string& path) = 0;
  virtual Expected<void> Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file; a missing file is reported with kErrNotExist.
  virtual Expected<void> Remove(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // The wall-clock time in whole Unix seconds.
  virtual int64_t NowUnixSeconds() = 0;

  // Syncing many files at once. FileSystemOf names the file system that
  // holds `path` (equal numbers: the same one); SyncFileSystem forces every
  // written byte of the file system that holds `path` to stable storage, as
  // a Sync of each of its files would. Both fail when the env cannot do it
  // (the default); callers then sync file by file.
  virtual Expected<uint64_t> FileSystemOf(const std::string& path);
  virtual Expected<void> SyncFileSystem(const std::string& path);
};

// The process-wide POSIX implementation; never null, never destroyed.
FileEnv* DefaultFileEnv();

}  // namespace tarnd::core
