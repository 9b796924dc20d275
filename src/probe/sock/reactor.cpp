#include "probe/sock/reactor.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/thread_name.h"
#include "probe/sock/sys_error.h"

namespace tarnd::probe {

namespace {
// A failing poll is retried after this pause; its error is logged on the first
// failure and then once every kLogEvery consecutive failures.
constexpr int kRetryPauseMs = 10;
constexpr uint64_t kLogEvery = 1000;
// Ready taken sockets handled per HandleBatched call; the rest stay ready
// (the set is level-triggered) and come with the next call.
constexpr int kMaxTakenEvents = 64;

static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT &&
              EPOLLERR == POLLERR && EPOLLHUP == POLLHUP);
}  // namespace

Expected<std::unique_ptr<Reactor>> Reactor::New(LogFunc logf, std::stop_token stop) {
  auto wake = WakeFd::Open();
  if (!wake) return Fail(Error::Wrap("probe", wake.error()));
  std::unique_ptr<Reactor> r(new Reactor(std::move(*wake), logf ? std::move(logf) : DiscardLog()));
  if (stop.stop_possible()) {
    Reactor* self = r.get();
    r->outer_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([self] { self->loop_.request_stop(); }));
  }
  return r;
}

Reactor::Reactor(WakeFd wake, LogFunc logf)
    : wake_(std::move(wake)),
      logf_(std::move(logf)),
      loop_([this](std::stop_token st) { Loop(st); }) {}

Reactor::~Reactor() {
  Close();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void Reactor::Wake() { wake_.Wake(); }

Expected<void> Reactor::Add(std::shared_ptr<USock> sock, short events, Handler fn, Pace pace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(kErrProberClosed);
    auto reg = std::make_shared<Reg>();
    reg->sock = std::move(sock);
    reg->events = events;
    reg->pace = pace;
    reg->fn = std::move(fn);
    if (pace == Pace::kBatched && epoll_fd_ >= 0) TakeLocked(reg);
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
      if (r->sock.get() != &sock) continue;
      r->remove = true;
      if (r->id != 0 && taken_.erase(r->id) > 0) {
        (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, r->sock->fd(), nullptr);
      }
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

void Reactor::NoteDrained() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  drainedAt_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                   std::memory_order_relaxed);
}

size_t Reactor::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return regs_.size();
}

void Reactor::DropAllLocked() {
  for (auto& r : regs_) r->sock->Close();
  regs_.clear();
  taken_.clear();
}

void Reactor::TakeLocked(const std::shared_ptr<Reg>& reg) {
  const uint64_t id = nextId_++;
  epoll_event ev{};
  ev.events = static_cast<uint16_t>(reg->events);
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, reg->sock->fd(), &ev) != 0) {
    // Not taken: the loop keeps watching it as before.
    logf_(LogLevel::kWarn, "probe: epoll_ctl: " + LastSysErr().message());
    return;
  }
  reg->id = id;
  taken_.emplace(id, reg);
}

Expected<int> Reactor::TakeBatched() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(kErrProberClosed);
    if (epoll_fd_ >= 0) return epoll_fd_;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return Fail(Error::Wrap("probe: epoll", LastSysErr()));
    for (const auto& r : regs_) {
      if (r->pace == Pace::kBatched && !r->remove) TakeLocked(r);
    }
    dirty_ = true;
  }
  Wake();
  return epoll_fd_;
}

void Reactor::Call(Reg& reg, short ev) {
  try {
    reg.fn(*reg.sock, ev);
  } catch (const std::exception& e) {
    logf_(LogLevel::kError, std::string("probe: reactor handler: ") + e.what());
  } catch (...) {
    logf_(LogLevel::kError, "probe: reactor handler failed");
  }
}

void Reactor::HandleBatched() {
  int ep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || epoll_fd_ < 0) return;
    ep = epoll_fd_;
  }
  epoll_event evs[kMaxTakenEvents];
  const int n = ::epoll_wait(ep, evs, kMaxTakenEvents, 0);
  if (n <= 0) return;
  std::shared_ptr<Reg> ready[kMaxTakenEvents];
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < n; ++i) {
      // A copy: epoll_event is packed, so its member is not aligned.
      const uint64_t id = evs[i].data.u64;
      if (auto it = taken_.find(id); it != taken_.end()) ready[i] = it->second;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!ready[i] || ready[i]->remove) continue;
    Reg& reg = *ready[i];
    const short ev = static_cast<short>(evs[i].events & (EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLERR | EPOLLHUP));
    // Under the socket's lock: the loop closes removed sockets, and a closed
    // descriptor's number may belong to another file by now.
    reg.sock->Use([&](USock::State& st) {
      if (!st.closed) Call(reg, ev);
    });
  }
}

bool Reactor::Poll(std::vector<pollfd>& fds, int timeout_us, uint64_t& failures) {
  // ppoll: a batch window is shorter than poll's millisecond steps.
  timespec limit{timeout_us / 1'000'000, (timeout_us % 1'000'000) * 1000L};
  int n = ::ppoll(fds.data(), fds.size(), timeout_us < 0 ? nullptr : &limit, nullptr);
  if (n < 0) {
    const int err = errno;
    if (err == EINTR) return false;
    if (failures++ % kLogEvery == 0) {
      logf_(LogLevel::kError, "probe: poll: " + SysErr(err).message());
    }
    ::poll(nullptr, 0, kRetryPauseMs);
    return false;
  }
  failures = 0;
  if (fds[0].revents != 0) wake_.Clear();
  return true;
}

bool Reactor::Handle(std::vector<pollfd>& fds, const std::vector<std::shared_ptr<Reg>>& polled) {
  bool batched = false;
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
    if (reg.pace == Pace::kBatched) batched = true;
    Call(reg, ev);
  }
  return batched;
}

void Reactor::Loop(std::stop_token stop) {
  NameThread("probe-reactor");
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
  // fds[0] is the wake-up descriptor; polled[i - 1] is the registration behind fds[i].
  std::vector<pollfd> all, prompt;
  std::vector<std::shared_ptr<Reg>> polled_all, polled_prompt;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_batched{};  // the start of the last batched turn
  uint64_t failures = 0;
  bool taken = false;  // the batched sockets were taken over (TakeBatched)
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop.stop_requested()) break;
      taken = epoll_fd_ >= 0;
      if (dirty_) {
        std::erase_if(regs_, [](const std::shared_ptr<Reg>& r) {
          if (r->remove) r->sock->Close();
          return r->remove.load();
        });
        all.assign(1, pollfd{wake_.fd(), POLLIN, 0});
        prompt.assign(1, pollfd{wake_.fd(), POLLIN, 0});
        polled_all = regs_;
        polled_prompt.clear();
        // Taken registrations are read by the thread that took them.
        std::erase_if(polled_all, [](const std::shared_ptr<Reg>& r) { return r->id != 0; });
        for (const auto& r : polled_all) {
          all.push_back(pollfd{r->sock->fd(), r->events, 0});
          if (r->pace == Pace::kPrompt) {
            prompt.push_back(pollfd{r->sock->fd(), r->events, 0});
            polled_prompt.push_back(r);
          }
        }
        dirty_ = false;
      }
      ++turns_;
    }
    turned_.notify_all();

    // Drained by another thread within the last two windows: only a look.
    const auto drained = Clock::time_point(
        std::chrono::nanoseconds(drainedAt_.load(std::memory_order_relaxed)));
    const bool driven = !taken && Clock::now() - drained < 2 * kBatchWindow;
    if (!Poll(all, driven ? 0 : -1, failures)) continue;
    const Clock::time_point now = Clock::now();
    const bool batched = Handle(all, polled_all);
    if (!batched && !driven) continue;
    if (batched) batchedTurns_.fetch_add(1, std::memory_order_relaxed);
    // Batched sockets became ready again soon after the last such turn:
    // answers keep coming, so the next ones wait for the end of a window
    // and are read together. Only the prompt sockets and the wake-up descriptor (a
    // registration change, Sync or stop ends the window) are watched.
    const bool busy = driven || now - last_batched < 2 * kBatchWindow;
    if (batched) last_batched = now;
    if (!busy) continue;
    windows_.fetch_add(1, std::memory_order_relaxed);
    const Clock::time_point window_end = now + (driven ? kDrivenWindow : kBatchWindow);
    for (;;) {
      const auto left = window_end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      if (!Poll(prompt,
                static_cast<int>(std::chrono::ceil<std::chrono::microseconds>(left).count()),
                failures)) {
        break;
      }
      if (prompt[0].revents != 0) break;
      (void)Handle(prompt, polled_prompt);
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
