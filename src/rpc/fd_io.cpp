#include "rpc/fd_io.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tarnd::rpc {
namespace {

// Waits until `fd` is ready for `events` or the waker fires.
IoStatus WaitFor(int fd, short events, const Waker& waker, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoStatus::kError;
    }
    if (n == 0) return IoStatus::kTimeout;
    // The waker is tested first, so a wake-up wins even when fd is ready as well.
    if (fds[1].revents != 0) return IoStatus::kWoken;
    return IoStatus::kOk;  // ready, hung up or failed: the next call tells
  }
}

}  // namespace

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Wake() {
  uint64_t one = 1;
  // A full counter makes this write fail, but the eventfd is then readable already, so the wake-up
  // is not lost.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

bool IsSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsPipe(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

ReadResult ReadSome(int fd, bool is_socket, const Waker& waker, char* buf, size_t cap,
                    int timeout_ms, bool wait_first) {
  for (;;) {
    if (is_socket && !wait_first) {
      ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
      if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n)};
      if (n == 0) return {IoStatus::kEof};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::kError};
    }
    // Cleared so that the next pass reads the socket instead of polling again.
    wait_first = false;
    IoStatus s = WaitFor(fd, POLLIN, waker, timeout_ms);
    if (s != IoStatus::kOk) return {s};
    if (!is_socket) {
      ssize_t n = ::read(fd, buf, cap);
      if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n)};
      if (n == 0) return {IoStatus::kEof};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {IoStatus::kError};
    }
  }
}

// After a status other than kOk, part of the data may already have gone out, and the amount is not
// reported.
IoStatus WriteAll(int fd, bool is_socket, const Waker& waker, std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    if (is_socket) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
      // default ends the process.
      n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      IoStatus s = WaitFor(fd, POLLOUT, waker, -1);
      if (s != IoStatus::kOk) return s;
      // A larger write could block inside write() on a pipe with room for only part of it, out of
      // the waker's reach.
      n = ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    }
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IoStatus s = WaitFor(fd, POLLOUT, waker, -1);
      if (s != IoStatus::kOk) return s;
      continue;
    }
    return IoStatus::kError;
  }
  return IoStatus::kOk;
}

namespace {

// SIGPIPE blocked on this thread for a scope. A write to a pipe without a
// reader raises it at the writing thread; blocked, the signal stays pending
// and is taken back here, so the write just fails with EPIPE.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

  // After a write failed with EPIPE: takes back the SIGPIPE it raised,
  // unless it was blocked before (then it is someone else's business).
  void Consume() {
    if (sigismember(&old_, SIGPIPE)) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return;
    const timespec zero{};
    ::sigtimedwait(&pipe_, nullptr, &zero);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace

WriteResult WriteNow(int fd, bool is_socket, std::string_view data) {
  WriteResult r{IoStatus::kOk, 0};
  if (is_socket) {
    while (r.n < data.size()) {
      ssize_t n = ::send(fd, data.data() + r.n, data.size() - r.n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        r.n += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        r.status = IoStatus::kError;
        break;
      }
    }
    return r;
  }
  PipeSignalBlocked blocked;
  while (r.n < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      r.status = IoStatus::kError;
      break;
    }
    if (ready == 0) break;  // full: writing would wait
    // POLLOUT: room for a piece of PIPE_BUF bytes; POLLERR: no reader left,
    // which the write reports.
    ssize_t n = ::write(fd, data.data() + r.n, std::min<size_t>(data.size() - r.n, PIPE_BUF));
    if (n > 0) {
      r.n += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;  // the other end made the pipe non-blocking: full after all
    } else {
      if (n < 0 && errno == EPIPE) blocked.Consume();
      r.status = IoStatus::kError;
      break;
    }
  }
  return r;
}

}  // namespace tarnd::rpc
