/*
 * Implements the file environment on POSIX calls, with DefaultFileEnv() handing out one shared
 * instance. Its open methods differ only in their flags and return a PosixHandle that owns the
 * descriptor. Reads and writes name their offset, so a handle has no file position to keep track
 * of. Failures come back as an Error with operation, path and system text, and a missing file also
 * carries kErrNotExist so that callers can tell it apart.
 */
#include "core/history/file_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace tarnd::core {

const Error kErrNotExist("file does not exist");

// These two defaults fail, so an environment that does not override them reports that it cannot
// sync a whole file system instead of seeming to have done it.
Expected<uint64_t> FileEnv::FileSystemOf(const std::string& path) {
  return Fail(fmt::format("{}: whole file system sync not available", path));
}

Expected<void> FileEnv::SyncFileSystem(const std::string& path) {
  return Fail(fmt::format("{}: whole file system sync not available", path));
}

namespace {

// Takes the error number as an argument because formatting the text may itself change errno.
Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error(std::move(text), kErrNotExist);
  return Error(std::move(text));
}

class PosixHandle final : public RecordFileHandle {
 public:
  PosixHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // An error from this close is dropped, so a caller who needs to know calls Close() first; the
  // second close then finds fd_ at -1 and does nothing.
  ~PosixHandle() override { (void)Close(); }

  Expected<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
    return static_cast<uint64_t>(st.st_size);
  }

  // Loops because pread may return less than asked. A result shorter than dst means the end of the
  // file was reached, which is not an error.
  Expected<size_t> ReadAt(uint64_t offset, std::span<uint8_t> dst) override {
    size_t done = 0;
    while (done < dst.size()) {
      ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", path_, errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // A partial write continues with the rest. If a later round fails, the bytes already written
  // stay in the file, so an error does not mean the file is unchanged.
  Expected<void> WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // A size beyond the current end extends the file with zero bytes.
  Expected<void> Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return Fail(SysError("truncate", path_, errno));
    }
    return {};
  }

  Expected<void> Sync() override {
    // fdatasync forces out the data and the metadata needed to read it back, such as a new size,
    // but not timestamps.
    if (::fdatasync(fd_) != 0) return Fail(SysError("sync", path_, errno));
    return {};
  }

  Expected<void> Close() override {
    if (fd_ < 0) return Fail(SysError("close", path_, EBADF));
    int fd = fd_;
    // Cleared before the call, so a failed close is not tried again: the number may already belong
    // to another file by then.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SysError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixEnv final : public FileEnv {
 public:
  Expected<std::unique_ptr<RecordFileHandle>> OpenRead(const std::string& path) override {
    return Open(path, O_RDONLY);
  }
  Expected<std::unique_ptr<RecordFileHandle>> OpenReadWrite(const std::string& path) override {
    return Open(path, O_RDWR | O_CREAT);
  }
  Expected<std::unique_ptr<RecordFileHandle>> CreateNew(const std::string& path) override {
    // O_EXCL makes this fail if the path exists, so an existing file is never opened or
    // overwritten.
    return Open(path, O_RDWR | O_CREAT | O_EXCL);
  }

  // An existing target is replaced. The error is built here because it names two paths, with the
  // same kErrNotExist mark as in SysError.
  Expected<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      std::string text = fmt::format("rename {} {}: {}", from, to, std::strerror(err));
      if (err == ENOENT) return Fail(Error(std::move(text), kErrNotExist));
      return Fail(Error(std::move(text)));
    }
    return {};
  }

  Expected<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
    return {};
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing. Any failure,
    // also a folder that may not be searched, reads as false.
    return ::lstat(path.c_str(), &st) == 0;
  }

  Expected<uint64_t> FileSystemOf(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
    // Paths with the same device number lie on one file system, so a single SyncFileSystem call
    // covers them.
    return static_cast<uint64_t>(st.st_dev);
  }

  // One syncfs for all the files of the folder's file system: a single
  // journal commit instead of one per file. The kernel reports write-back
  // errors of the file system through it.
  Expected<void> SyncFileSystem(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
    int r = ::syncfs(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (r != 0) return Fail(SysError("sync", path, err));
    return {};
  }

  int64_t NowUnixSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  static Expected<std::unique_ptr<RecordFileHandle>> Open(const std::string& path, int flags) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec. The mode applies only when
    // the file is created, and the umask reduces it.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(SysError("open", path, errno));
    return std::make_unique<PosixHandle>(fd, path);
  }
};

}  // namespace

FileEnv* DefaultFileEnv() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static PosixEnv* env = new PosixEnv();
  return env;
}

}  // namespace tarnd::core
