/*
 * Both writers take the same path: create the parent folders, open a temporary file, and hand its
 * descriptor to WriteThrough, which owns it from then on. They differ in how the temporary name is
 * made, and only writeFileAtomic passes a hook on. Errors carry the operation, the path and the
 * errno text.
 */
#include "core/state/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace tarnd::core {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

void SyncFolder(const std::string& dir) {
  // Best effort: a folder that cannot be opened or synced (some file systems
  // refuse) leaves the rename as durable as the system makes it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Expected<void> MakeDirs(const std::string& dir, mode_t mode) {
  // A path with no folder part, such as "state.json", has an empty parent, so there is nothing to
  // create.
  if (dir.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b".
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", cur, errno));
  }
  // mkdir also reports EEXIST for a plain file of that name, so the result still has to be checked
  // for being a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", dir, ENOTDIR));
  return {};
}

namespace {

// Writes through the open temporary file `fd` at `tmp` and renames it over
// `path`; closes `fd` and removes `tmp` on failure.
Expected<void> WriteThrough(int fd, const std::string& tmp, const std::string& path,
                            const std::string& dir, std::string_view data, mode_t mode,
                            const BeforeRenameHook& hook) {
  (void)::fchmod(fd, mode);  // an older temporary file gets the mode too
  // The errno value comes in as an argument because close and unlink may overwrite errno before
  // the message is built.
  auto abandon = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    // write may take fewer bytes than asked, so the next pass resumes at off.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  int rc = ::close(fd);
  // Marks the descriptor as gone, so that abandon does not close it twice.
  fd = -1;
  if (rc != 0) return abandon("close", errno);
  if (hook) hook(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", tmp, err));
  }
  SyncFolder(dir.empty() ? "." : dir);
  return {};
}

}  // namespace

Expected<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                               const BeforeRenameHook& hook) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto r = MakeDirs(dir, 0755); !r) return r;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  return WriteThrough(fd, tmp, path, dir, data, mode, hook);
}

Expected<void> writeFileAtomicUnique(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto r = MakeDirs(dir, 0755); !r) return r;
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp fills in the X's inside tmp itself, so WriteThrough gets the real name. It creates
  // the file as 0600; the fchmod there sets the wanted mode.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create", tmp, errno));
  return WriteThrough(fd, tmp, path, dir, data, mode, {});
}

}  // namespace tarnd::core
