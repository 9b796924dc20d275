// Reactor: one thread that waits on many sockets at once with poll and calls
// a handler for each socket that becomes ready.
//
// Handlers run one after the other on the reactor's thread and must not block
// (the sockets are non-blocking; read a bounded number of messages per call).
// The reactor owns the sockets registered with it in one respect: it closes a
// socket when its registration is removed and when the reactor stops. Add,
// Remove, Sync and Close are thread-safe; a handler may call Add and Remove,
// but not Sync. Outside the batch windows below, the loop sleeps in poll
// without a time limit; it is woken through a WakeFd and stops on Close,
// on destruction, or when the stop token given at creation is triggered.
//
// Sockets registered as kBatched (their messages carry the kernel's receive
// time, so reading them a little later changes no measurement) are read at
// most once per kBatchWindow while they keep becoming ready: after such a
// turn the loop watches only the other sockets until the window ends. An
// answer that lands meanwhile then finds no thread waiting on its socket and
// wakes nobody (a sender's own system call often delivers it, on another
// core); the next turn reads the whole burst. A socket that is ready only
// now and then is read at once, as before. While another thread reads the
// batched sockets itself (a sender that drains them after each batch, and
// says so with NoteDrained), the loop keeps to longer windows
// (kDrivenWindow): at each window's end it only looks at them (without
// waiting) and reads what the drains left, so no answer ever wakes it.
//
// A consumer with a poll loop of its own can take the kBatched sockets over
// for good (TakeBatched): the loop then never waits on them; they sit in an
// epoll set whose descriptor the consumer polls, and the consumer calls
// HandleBatched to run their handlers on its own thread. One thread then
// sends, reads the answers and handles the results, and an answer wakes no
// second thread.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/wake_fd.h"
#include "probe/sock/usock.h"

namespace tarnd::probe {

class Reactor {
 public:
  // Called with the socket and the returned poll events (never POLLNVAL).
  using Handler = std::function<void(USock& sock, short revents)>;

  // How soon a ready socket is handled (see above).
  enum class Pace { kPrompt, kBatched };
  static constexpr std::chrono::nanoseconds kBatchWindow = std::chrono::milliseconds(1);
  // The drains read nearly everything; the loop is only the backstop for
  // answers that come after them (their receive times are the kernel's).
  static constexpr std::chrono::nanoseconds kDrivenWindow = std::chrono::milliseconds(4);

  // Starts the loop. Error "probe: eventfd: <cause>". `stop` ends the loop
  // like Close (sockets closed, later Adds refused).
  [[nodiscard]] static Expected<std::unique_ptr<Reactor>> New(LogFunc logf,
                                                              std::stop_token stop = {});
  ~Reactor();  // Close()
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Waits for `events` (POLLIN, POLLOUT...) on `sock`; POLLERR and POLLHUP
  // are always reported. kErrProberClosed once the reactor stopped.
  [[nodiscard]] Expected<void> Add(std::shared_ptr<USock> sock, short events, Handler fn,
                                   Pace pace = Pace::kPrompt);

  // Drops every registration of `sock`; the loop closes it within one turn.
  void Remove(const USock& sock);

  // Stops the loop and waits for it (from a handler: only asks it to stop).
  // Every registered socket is closed. Idempotent.
  void Close();

  // Returns once the loop has handled everything that was ready or requested
  // when Sync was called (two full turns), or at once when stopped. For tests
  // and for callers that must know a removal took effect.
  void Sync();

  // Registrations currently held (including ones marked for removal).
  size_t size();

  // Another thread has just read the kBatched sockets (see above).
  // Thread-safe and cheap: one relaxed store.
  void NoteDrained();

  // Moves the kBatched sockets, present and future, into an epoll set and
  // returns its descriptor (it polls readable while one of them is); the
  // loop stops watching them. Error "probe: epoll: <cause>". Idempotent:
  // later calls return the same descriptor. Thread-safe.
  [[nodiscard]] Expected<int> TakeBatched();

  // Runs the handlers of the taken sockets that are ready now, on the
  // calling thread, without waiting; each under its socket's lock and never
  // for a removed or closed one. A no-op before TakeBatched or after Close.
  // Handlers may call Add and Remove. One caller at a time.
  void HandleBatched();

  // Whether the calling thread is the loop's (handlers of the sockets it
  // still watches run there; taken ones run on the taker's thread).
  bool OnLoopThread() const { return std::this_thread::get_id() == loop_.get_id(); }

  // Loop turns that handled a kBatched socket, and the windows the loop
  // slept through before such a turn (diagnostics and benchmarks).
  uint64_t batchedTurns() const { return batchedTurns_.load(std::memory_order_relaxed); }
  uint64_t windowsWaited() const { return windows_.load(std::memory_order_relaxed); }

 private:
  struct Reg {
    std::shared_ptr<USock> sock;
    short events;
    Pace pace;
    Handler fn;
    uint64_t id = 0;                  // the key of a taken registration
    std::atomic<bool> remove{false};  // set under mu_, read by the loop
  };

  Reactor(WakeFd wake, LogFunc logf);
  void Wake();
  void Loop(std::stop_token stop);
  void DropAllLocked();
  // Enters a kBatched registration into the epoll set; under mu_, taken.
  void TakeLocked(const std::shared_ptr<Reg>& reg);
  // Runs one handler with the events it was given, logging what it throws.
  void Call(Reg& reg, short ev);
  // Polls `fds` for at most `timeout_us` (-1: without limit) and clears the
  // wake-up descriptor when it was ready. False after a failure (logged) or a signal.
  bool Poll(std::vector<pollfd>& fds, int timeout_us, uint64_t& failures);
  // Calls the handlers of the ready entries of `fds` (behind `polled`);
  // true when one of them was kBatched.
  bool Handle(std::vector<pollfd>& fds, const std::vector<std::shared_ptr<Reg>>& polled);

  const WakeFd wake_;  // ends the loop's poll: registration changes, Sync, stop
  const LogFunc logf_;

  std::mutex mu_;
  std::condition_variable turned_;
  std::vector<std::shared_ptr<Reg>> regs_;  // guarded by mu_; in registration order
  bool dirty_ = true;      // guarded by mu_: the poll list must be rebuilt
  bool closed_ = false;    // guarded by mu_
  uint64_t turns_ = 0;     // guarded by mu_: loop turns completed
  std::atomic<uint64_t> batchedTurns_{0};
  std::atomic<uint64_t> windows_{0};
  std::atomic<int64_t> drainedAt_{0};  // steady-clock nanoseconds of the last NoteDrained
  // The taken kBatched registrations (TakeBatched): guarded by mu_; the
  // epoll descriptor is set once and closed on destruction.
  int epoll_fd_ = -1;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Reg>> taken_;

  std::mutex close_mu_;  // serialises Close; never taken by the loop
  // guarded by close_mu_ once the reactor is shared
  std::unique_ptr<std::stop_callback<std::function<void()>>> outer_stop_;
  std::jthread loop_;  // last: starts after every member above exists
};

}  // namespace tarnd::probe
