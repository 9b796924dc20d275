/*
 * A signal travels as one byte: OnSignal writes its number to a non-blocking pipe, and Loop reads
 * it on the watcher thread and runs the callback. A handler is given no object, so it finds the
 * pipe through g_write_fd. Closing the write end in Stop is what ends Loop.
 */
#include "base/signal_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/thread_name.h"

namespace tarnd {
namespace {

std::atomic<int> g_write_fd{-1};

void OnSignal(int signo) {
  // The handler may interrupt code that is about to read errno, which a failing write would
  // change.
  int saved_errno = errno;
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!write(fd, &b, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct SignalWatcher::Saved {
  int signo;
  struct sigaction old;
};

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    default: {
      // The next unlisted signal named on the same thread overwrites this text.
      static thread_local char buf[32];
      std::snprintf(buf, sizeof buf, "signal %d", signo);
      return buf;
    }
  }
}

SignalWatcher::SignalWatcher(std::initializer_list<int> signals, Callback on_signal)
    : on_signal_(std::move(on_signal)) {
  // Without a pipe no handler is installed and no thread starts, so Stop has nothing to undo.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("signal pipe");
    return;
  }
  g_write_fd.store(pipe_[1]);
  for (int signo : signals) {
    struct sigaction old {};
    sigaction(signo, nullptr, &old);
    // SIGPIPE is caught even if it was ignored.
    if (old.sa_handler == SIG_IGN && signo != SIGPIPE) continue;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(signo, &sa, nullptr);
    saved_.push_back(new Saved{signo, old});
    watched_.push_back(signo);
  }
  thread_ = std::thread([this] {
    NameThread("signals");
    Loop();
  });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  std::call_once(stop_once_, [this] {
    for (Saved* s : saved_) {
      sigaction(s->signo, &s->old, nullptr);
      delete s;
    }
    saved_.clear();
    g_write_fd.store(-1);
    if (pipe_[1] >= 0) close(pipe_[1]);  // wakes the loop with end of file
    // The join comes before the read end is closed, because Loop polls it until it returns.
    if (thread_.joinable()) thread_.join();
    if (pipe_[0] >= 0) close(pipe_[0]);
  });
}

void SignalWatcher::Loop() {
  for (;;) {
    pollfd p{pipe_[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char buf[16];
    ssize_t n = read(pipe_[0], buf, sizeof buf);
    // Bytes already in the pipe are read before end of file, so pending signals still reach the
    // callback.
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) on_signal_(buf[i]);
  }
}

}  // namespace tarnd
