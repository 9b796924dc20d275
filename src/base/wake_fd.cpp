/*
 * On Linux one eventfd serves as both ends, elsewhere a pipe has two, and comparing write_ with
 * read_ tells the methods which kind they hold. Moving leaves -1 in the source, so a descriptor
 * has one owner to close it.
 */
#include "base/wake_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace tarnd {

Expected<WakeFd> WakeFd::Open() {
#if defined(__linux__)
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  return WakeFd(fd, fd);
#else
  int p[2];
  if (::pipe(p) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  for (int fd : p) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return WakeFd(p[0], p[1]);
#endif
}

WakeFd::WakeFd(WakeFd&& o) noexcept
    : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)) {}

WakeFd& WakeFd::operator=(WakeFd&& o) noexcept {
  if (this != &o) {
    reset();
    read_ = std::exchange(o.read_, -1);
    write_ = std::exchange(o.write_, -1);
  }
  return *this;
}

WakeFd::~WakeFd() { reset(); }

void WakeFd::reset() {
  // An eventfd is held under both names and must be closed once.
  if (write_ >= 0 && write_ != read_) ::close(write_);
  if (read_ >= 0) ::close(read_);
  read_ = write_ = -1;
}

void WakeFd::Wake() const {
  if (write_ < 0) return;
  // A full counter (or pipe) only means that a wake-up is already pending.
  const uint64_t one = 1;
  (void)!::write(write_, &one, write_ == read_ ? sizeof one : 1);
}

void WakeFd::Clear() const {
  if (read_ < 0) return;
  uint64_t buf[8];
  // One read resets an eventfd's counter to zero, so the loop stops there. A pipe is read until
  // empty: 100 pending bytes go as 64, then 36, then a failing read ends it.
  while (::read(read_, buf, sizeof buf) > 0 && write_ != read_) {
  }
}

}  // namespace tarnd
