#include "ipc/listen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tarnd::ipc {
namespace {

constexpr int kBacklog = 128;
// Descriptors held back for connections that come while the process is out
// of them, and the pause once those are gone too.
constexpr int kReservedDescriptors = 8;
constexpr auto kShortageBackoff = std::chrono::milliseconds(100);

std::string Errno(int err) { return std::strerror(err); }

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether some process accepts connections on the socket file at `addr`.
bool Live(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  // A full backlog (EAGAIN) still means somebody listens.
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

// Clears the way for a new socket at `path`: a stale socket or any other
// non-directory entry is removed (unlink never follows a symlink).
Expected<void> ClearPath(const std::string& path, const sockaddr_un& addr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(fmt::format("listen on {}: {}", path, Errno(errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("listen on {}: it is a folder", path));
  if (S_ISSOCK(st.st_mode) && Live(addr)) {
    return Fail(fmt::format("listen on {}: another process is listening there", path));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(fmt::format("listen on {}: remove the old socket: {}", path, Errno(errno)));
  }
  return {};
}

}  // namespace

UnixListener::UnixListener(int fd, std::string path, dev_t dev, ino_t ino, LogFunc log)
    : fd_(fd),
      path_(std::move(path)),
      dev_(dev),
      ino_(ino),
      log_(log ? std::move(log) : DiscardLog()),
      reserve_(kReservedDescriptors) {}

UnixListener::~UnixListener() {
  Close();
  ::close(fd_);
}

Expected<int> UnixListener::Accept() {
  // The reserve is topped up before the first try and after each pause,
  // never right after giving one up (that would take back the room made).
  bool refill = true;
  for (;;) {
    if (closed_.load()) return Fail("accept: the listener is closed");
    if (refill) reserve_.Refill();
    refill = false;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      short_ = false;
      return fd;
    }
    int err = errno;
    if (closed_.load()) return Fail("accept: the listener is closed");
    // Failures of one connection attempt, not of the listener.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (!IsResourceShortage(err)) return Fail(fmt::format("accept: {}", Errno(err)));
    // Out of descriptors (or memory): a held descriptor makes room for the
    // client waiting now; with none left, wait for others to be closed.
    if (reserve_.Release()) continue;
    if (!short_) {
      short_ = true;
      log_(LogLevel::kWarn, fmt::format("rpc: accept: {}; waiting for room", Errno(err)));
    }
    std::this_thread::sleep_for(kShortageBackoff);
    refill = true;
  }
}

void UnixListener::Close() {
  if (closed_.exchange(true)) return;
  // Wakes a blocked accept; the descriptor itself stays valid until the
  // destructor, so no other thread can meet a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Expected<std::unique_ptr<UnixListener>> Listen(const std::string& path, LogFunc log) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) {
    return Fail(fmt::format("listen on {}: the path is empty or too long for a socket", path));
  }
  if (auto cleared = ClearPath(path, addr); !cleared) return Fail(cleared.error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("listen on {}: {}", path, Errno(errno)));
  auto fail = [&](std::string what) -> Expected<std::unique_ptr<UnixListener>> {
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("listen on {}: {}: {}", path, what, Errno(err)));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind");
  }
  // bind() applies the umask; widen the mode on the file we just made and
  // never on whatever a symlink could point at.
  struct stat st;
  if (::fchmodat(AT_FDCWD, path.c_str(), kSocketMode, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    auto r = fail("set the socket's permissions");
    ::unlink(path.c_str());
    return r;
  }
  if (::listen(fd, kBacklog) != 0) {
    auto r = fail("listen");
    ::unlink(path.c_str());
    return r;
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, path, st.st_dev, st.st_ino, std::move(log)));
}

}  // namespace tarnd::ipc
