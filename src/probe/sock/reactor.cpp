#include "probe/sock/reactor.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {
// A failing poll is retried after this pause; its error is logged on the first
// failure and then once every kLogEvery consecutive failures.
constexpr int kRetryPauseMs = 10;
constexpr uint64_t kLogEvery = 1000;
}  // namespace

Expected<std::unique_ptr<Reactor>> Reactor::New(LogFunc logf, std::stop_token stop) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Error::Wrap("probe: eventfd", LastSysErr()));
  std::unique_ptr<Reactor> r(new Reactor(fd, logf ? std::move(logf) : DiscardLog()));
  if (stop.stop_possible()) {
    Reactor* self = r.get();
    r->outer_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([self] { self->loop_.request_stop(); }));
  }
  return r;
}

Reactor::Reactor(int wake_fd, LogFunc logf)
    : wake_fd_(wake_fd),
      logf_(std::move(logf)),
      loop_([this](std::stop_token st) { Loop(st); }) {}

Reactor::~Reactor() {
  Close();
  ::close(wake_fd_);
}

void Reactor::Wake() {
  uint64_t one = 1;
  // A full counter only means that a wake-up is already pending.
  (void)!::write(wake_fd_, &one, sizeof one);
}

Expected<void> Reactor::Add(std::shared_ptr<USock> sock, short events, Handler fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(kErrProberClosed);
    auto reg = std::make_shared<Reg>();
    reg->sock = std::move(sock);
    reg->events = events;
    reg->fn = std::move(fn);
    regs_.push_back(std::move(reg));
    dirty_ = true;
  }
  Wake();
  return {};
}

void Reactor::Remove(const USock& sock) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : regs_) {
      if (r->sock.get() == &sock) r->remove = true;
    }
    dirty_ = true;
  }
  Wake();
}

void Reactor::Close() {
  loop_.request_stop();
  // A handler cannot wait for its own thread; the loop ends after it returns.
  if (loop_.get_id() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lock(close_mu_);
  outer_stop_.reset();
  if (loop_.joinable()) loop_.join();
}

void Reactor::Sync() {
  std::unique_lock<std::mutex> lock(mu_);
  for (int round = 0; round < 2 && !closed_; ++round) {
    uint64_t target = turns_ + 1;
    lock.unlock();
    Wake();
    lock.lock();
    turned_.wait(lock, [&] { return closed_ || turns_ >= target; });
  }
}

size_t Reactor::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return regs_.size();
}

void Reactor::DropAllLocked() {
  for (auto& r : regs_) r->sock->Close();
  regs_.clear();
}

void Reactor::Loop(std::stop_token stop) {
  // Answers arrive while the engine thread is still sending: each one woke
  // this thread, which then preempted the sender in the middle of its
  // sendmmsg (a context switch per answer, a fifth of the CPU per probe).
  // As a batch thread it no longer preempts on wake-up: it runs on an idle
  // core, or when the sender yields. ICMP and UDP answers carry the kernel's
  // receive stamp, so their round-trip times do not change; a TCP answer is
  // stamped when this thread sees it, which only when every core is busy
  // may now wait for the sender's time slice to end. Best effort: the
  // default policy also works, only dearer (and is all there is where the
  // system has no batch policy, as on macOS).
#if defined(SCHED_BATCH)
  {
    sched_param none{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
  }
#endif
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Reg>> polled;  // the registrations behind fds[1..]
  uint64_t failures = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop.stop_requested()) break;
      if (dirty_) {
        std::erase_if(regs_, [](const std::shared_ptr<Reg>& r) {
          if (r->remove) r->sock->Close();
          return r->remove.load();
        });
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        polled = regs_;
        for (const auto& r : polled) fds.push_back(pollfd{r->sock->fd(), r->events, 0});
        dirty_ = false;
      }
      ++turns_;
    }
    turned_.notify_all();

    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (failures++ % kLogEvery == 0) {
        logf_(LogLevel::kError, "probe: poll: " + SysErr(err).message());
      }
      ::poll(nullptr, 0, kRetryPauseMs);
      continue;
    }
    failures = 0;
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      short ev = fds[i].revents;
      if (ev == 0) continue;
      Reg& reg = *polled[i - 1];
      if (ev & POLLNVAL) {
        // The descriptor was closed behind our back; its number may already
        // belong to another file, so the registration goes without a close.
        reg.sock->Abandon();
        Remove(*reg.sock);
        continue;
      }
      // Removed meanwhile (maybe by an earlier handler of this turn): the
      // owner no longer expects calls.
      if (reg.remove) continue;
      try {
        reg.fn(*reg.sock, ev);
      } catch (const std::exception& e) {
        logf_(LogLevel::kError, std::string("probe: reactor handler: ") + e.what());
      } catch (...) {
        logf_(LogLevel::kError, "probe: reactor handler failed");
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    DropAllLocked();
    ++turns_;
  }
  turned_.notify_all();
}

}  // namespace tarnd::probe
