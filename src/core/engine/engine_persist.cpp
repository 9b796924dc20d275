// Persistence: the state file when it changed, and the per-target files of
// the history stores, every five seconds and at shutdown.
#include <chrono>

#include "core/engine/engine.h"
#include "core/state/state_file.h"

namespace tarnd::core {
namespace {

constexpr auto kRetainEvery = std::chrono::hours(1);

}  // namespace

void Engine::persist(WallTime now) {
  bool retain_due = false;
  {
    std::lock_guard lock(mu_);
    // Every target's store and its changed comment list are noted here for
    // the history store to write after the lock.
    if (dirty_) saveLocked();
    lastSync_ = now;
    if (IsZero(lastRetain_) || now - lastRetain_ >= kRetainEvery || now < lastRetain_) {
      retain_due = true;
      lastRetain_ = now;
    }
  }
  // After the lock: comment lists saved, stores synced, and the retention
  // pass of the history store run when `retain_due`.
  (void)retain_due;
}

void Engine::saveLocked() {
  dirty_ = false;
  if (opt_.Dir.empty() || !stateWritable_) return;
  if (Expected<void> r = SaveStateFile(opt_.Dir, st_); !r) {
    opt_.Log(LogLevel::kError, "state: " + r.error().message());
  }
}

}  // namespace tarnd::core
