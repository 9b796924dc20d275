#include "engine/shutdown.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarnd::engine {

LaterSignalVerdict LaterSignal(int first, int now) {
  std::string what = now == first
                         ? fmt::format("{} again", SignalName(now))
                         : fmt::format("{} after {}", SignalName(now), SignalName(first));
  // Tested before the general hang-up case, which would also match; the two differ only in their
  // wording.
  if (now == SIGHUP && first == SIGHUP) {
    return {false, what + ": the terminal's second hang-up, not a second request; the cleanup "
                          "goes on"};
  }
  if (now == SIGHUP) {
    return {false, what + ": a hang-up never cuts the cleanup short (a closing terminal sends "
                          "two); the cleanup goes on"};
  }
  return {true, what + ": exiting without finishing the cleanup"};
}

namespace {

std::atomic<void (*)()> hardExitHook{nullptr};

[[noreturn]] void HardExit() {
  if (void (*hook)() = hardExitHook.load()) hook();
  std::fflush(nullptr);
  std::_Exit(1);
}

// The state the watcher thread keeps between signals.
struct StopState {
  Context ctx;
  LogLine logf;
  int first = 0;

  void OnSignal(int signo) {
    if (signo == SIGPIPE) return;  // writes see EPIPE instead
    if (first == 0) {
      first = signo;
      if (logf) logf(fmt::format("{}: stopping (releasing everything the engine holds)",
                                 SignalName(signo)));
      ctx.Cancel();
      return;
    }
    LaterSignalVerdict v = LaterSignal(first, signo);
    if (logf) logf(v.line);
    if (v.exit_now) HardExit();
  }
};

}  // namespace

void SetHardExitHook(void (*hook)()) { hardExitHook.store(hook); }

std::pair<Context, std::function<void()>> WithShutdownSignals(const Context& parent,
                                                              LogLine logf) {
  Context ctx = parent.WithCancel();
  // The callback shares ownership of the state, so the state lives as long as the watcher can call
  // it.
  auto state = std::make_shared<StopState>(StopState{ctx, std::move(logf), 0});
  auto watcher = std::make_shared<SignalWatcher>(
      std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP, SIGPIPE},
      [state](int signo) { state->OnSignal(signo); });
  // A once_flag cannot be copied but a std::function must be, so copies of `stop` share one flag
  // through the pointer.
  auto once = std::make_shared<std::once_flag>();
  auto stop = [watcher, once, ctx] {
    std::call_once(*once, [&] {
      watcher->Stop();
      ctx.Cancel();
    });
  };
  return {ctx, stop};
}

std::shared_ptr<CLISignals> CLISignals::Start(const Context& parent, Context* ctx) {
  std::shared_ptr<CLISignals> s(new CLISignals());
  s->ctx_ = parent.WithCancel();
  *ctx = s->ctx_;
  Context c = s->ctx_;
  auto first = std::make_shared<int>(0);
  s->watcher_ = std::make_unique<SignalWatcher>(
      std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP, SIGPIPE}, [c, first](int signo) {
        if (signo == SIGPIPE) return;
        if (*first == 0) {
          *first = signo;
          c.Cancel();
          return;
        }
        if (LaterSignal(*first, signo).exit_now) HardExit();
      });
  return s;
}

CLISignals::~CLISignals() { Release(); }

void CLISignals::Release() {
  // The destructor comes here too, so an explicit Release before it leaves nothing to do.
  std::call_once(once_, [this] {
    if (watcher_) watcher_->Stop();
    ctx_.Cancel();
  });
}

int CLISignals::Code(int code) const {
  if (code != 0) return code;
  return broken_.load() ? 1 : 0;
}

void CLISignals::NoteBrokenPipe() {
  // Set before the cancellation, so that code woken by the context already gets 1 from Code(0).
  broken_.store(true);
  ctx_.Cancel();
}

bool CliOutput::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && signals_) signals_->NoteBrokenPipe();
      return false;
    }
    // A write may take only part: with 6 bytes given and 4 taken, the loop goes round again for
    // the last 2.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tarnd::engine
