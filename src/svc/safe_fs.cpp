/*
 * Creates, checks, replaces and removes files for a process running as root, without writing
 * through a link planted at the final name. New content goes into a temporary file beside its
 * target, which gets its owner and mode first, is filled and synced, and is then renamed into
 * place, so readers see the old file or the complete new one. Both writing paths first require the
 * parent folder to be owned and writable by root alone, since the later steps by name depend on
 * that. Failures come back as errors naming the path where there is one.
 */
#include "svc/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace tarnd::svc {
namespace {

// Takes the error number as an argument, so a caller can save errno before a clean-up call
// overwrites it.
Error Errno(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Works on the text only: "/run/a.sock" gives "/run", "/run" gives "/", and "token" gives ".".
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only root may own and write the folder `path` described by `st`.
Expected<void> CheckRootOnly(const std::string& path, const struct stat& st) {
  // A foreign owner is refused even without write permission, because an owner can change the
  // mode. Of the modes, 0775 leaves the group bit 0020 and is refused; 0755 leaves nothing.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(
        fmt::format("{} can be written by users other than root; refusing to use it", path));
  return {};
}

// Keeps 48 bits, printed as 12 hex digits. It only makes name clashes rare; O_EXCL in
// WriteFileSafely is what detects one.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

}  // namespace

// Visits each prefix in turn: "/var/lib/x" gives "/var", "/var/lib" and "/var/lib/x". Folders that
// already exist keep their owner and mode, and those made before a failure remain.
Expected<void> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string sofar;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    sofar = dir.substr(0, next);
    pos = next + 1;
    if (sofar.empty()) continue;
    struct stat st {};
    if (lstat(sofar.c_str(), &st) == 0) {
      // Links above the service's own folders are the system's business
      // (Debian's /var/run is one); below them they are refused.
      if (S_ISLNK(st.st_mode) && next == dir.size())
        return Fail(fmt::format("{} is a symbolic link, not a folder", sofar));
      if (S_ISLNK(st.st_mode)) {
        // Overwrites st with the link's target, so the folder test below judges what the link
        // leads to.
        if (stat(sofar.c_str(), &st) != 0) return Fail(Errno("stat", sofar, errno));
      }
      if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", sofar));
      continue;
    }
    if (errno != ENOENT) return Fail(Errno("stat", sofar, errno));
    if (mkdir(sofar.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errno("create", sofar, errno));
    // mkdir honours the umask; the folder gets exactly `mode`.
    if (chmod(sofar.c_str(), mode) != 0) return Fail(Errno("chmod", sofar, errno));
  }
  return {};
}

// lstat makes a link to a folder fail the folder test, even when the target would pass.
Expected<void> CheckRootOnlyDir(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Fail(Errno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a plain folder", dir));
  return CheckRootOnly(dir, st);
}

// Checks `dir`, then each parent up to and including `top`: for "/r/run" and "/r", both. An empty
// `top` means up to "/". The end is found by comparing text, so `top` must be spelled as a prefix
// of `dir`, without a trailing slash.
Expected<void> CheckRootOnlyPath(const std::string& dir, const std::string& top) {
  if (auto ok = CheckRootOnlyDir(dir); !ok) return ok;
  const std::string stop = top.empty() ? "/" : top;
  for (std::string at = dir; at != stop && at != "/" && at != ".";) {
    at = ParentOf(at);
    struct stat st {};
    // Parents may be links, unlike `dir` itself; the target's owner and mode count.
    if (stat(at.c_str(), &st) != 0) return Fail(Errno("stat", at, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", at));
    if (auto ok = CheckRootOnly(at, st); !ok) return ok;
  }
  return {};
}

// write may take only part of the data, so the loop goes on with the rest until none is left.
Expected<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error(fmt::format("write: {}", std::strerror(errno))));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The caller keeps ownership of `fd`; only the source is closed here, on every way out.
Expected<void> CopyInto(const std::string& from, int fd) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errno("open", from, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(in);
      return Fail(Errno("read", from, e));
    }
    if (n == 0) break;
    if (auto w = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n))); !w) {
      close(in);
      return w;
    }
  }
  close(in);
  return {};
}

Expected<void> WriteFileSafely(const std::string& path, mode_t mode, uid_t uid, gid_t gid,
                               const std::function<Expected<void>(int fd)>& fill) {
  const std::string dir = ParentOf(path);
  if (auto ok = CheckRootOnlyDir(dir); !ok) return ok;
  std::string tmp;
  int fd = -1;
  // Only a name clash leads to another try; any other error ends the call at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}-{}", dir, BaseOf(path), RandomSuffix());
    // O_EXCL refuses any existing entry, links included. The file starts as 0600, so nobody else
    // can open it before the owner and mode are set.
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Errno("create", tmp, errno));
  }
  if (fd < 0) return Fail(fmt::format("create a temporary file in {}: name clashes", dir));
  // The Error argument is built before this runs, so close and unlink cannot disturb its errno
  // text.
  auto fail = [&](Error e) -> Expected<void> {
    close(fd);
    unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The owner comes before the mode because chown can clear setuid and setgid bits, and both come
  // before any content is written.
  if (fchown(fd, uid, gid) != 0) return fail(Errno("chown", tmp, errno));
  if (fchmod(fd, mode) != 0) return fail(Errno("chmod", tmp, errno));
  if (auto filled = fill(fd); !filled) return fail(filled.error());
  // Without the sync, a crash after the rename could leave the final name on an incomplete file.
  if (fsync(fd) != 0) return fail(Errno("sync", tmp, errno));
  // The descriptor must not be closed a second time after a failed close, so this branch does not
  // use `fail`.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail(Errno("close", tmp, e));
  }
  // The temporary file is in the same folder, hence on the same file system, where rename replaces
  // the entry in one step. A link at `path` is itself replaced.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail(Errno("rename to", path, e));
  }
  return {};
}

Expected<void> WriteFileSafely(const std::string& path, mode_t mode, uid_t uid, gid_t gid,
                               std::string_view content) {
  return WriteFileSafely(path, mode, uid, gid, [content](int fd) { return WriteAll(fd, content); });
}

// Keeps existing content, unlike WriteFileSafely. The type check, owner and mode all go through
// the open descriptor, so they apply to one and the same file even if the name changes meanwhile.
Expected<void> SecureAppendFile(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  if (auto ok = CheckRootOnlyDir(ParentOf(path)); !ok) return ok;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path, errno));
  struct stat st {};
  Expected<void> result;
  if (fstat(fd, &st) != 0) {
    result = Fail(Errno("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    result = Fail(fmt::format("{} is not a regular file", path));
  } else if (fchown(fd, uid, gid) != 0) {
    result = Fail(Errno("chown", path, errno));
  } else if (fchmod(fd, mode) != 0) {
    result = Fail(Errno("chmod", path, errno));
  }
  close(fd);
  return result;
}

// A missing entry counts as removed, so a removal can be repeated. Folders are not removed by
// unlink and give an error.
Expected<void> RemoveEntry(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(Errno("remove", path, errno));
}

Expected<void> RemoveTree(const std::string& dir) {
  // remove_all removes a link as a link and never descends through one.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", dir, ec.message()));
  return {};
}

}  // namespace tarnd::svc
