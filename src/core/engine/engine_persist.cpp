// Persistence: the state file as each operation that changed it returns
// (one write shared by concurrent operations), and every five seconds and at
// shutdown what else changed, with the per-target files of the history
// stores (comments, sync, and at most hourly the expiry of old data). File
// work runs after the engine lock is released.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/history/store_sync.h"
#include "core/state/state_file.h"

namespace tarnd::core {
namespace {

constexpr auto kRetainEvery = std::chrono::hours(1);
constexpr int64_t kDayMsP = 86'400'000;
// Orphaned target folders about to be removed are renamed to this prefix
// and their name.
constexpr std::string_view kRetiredPrefix = ".expired-";

// The engine whose SaveBatch the current thread holds, if any.
thread_local const Engine* tBatching = nullptr;

}  // namespace

void Engine::persist(WallTime now) {
  bool retain_due = false;
  std::vector<std::shared_ptr<tstore>> stores;
  struct CommentsCopy {
    std::shared_ptr<tstore> store;
    std::vector<model::Comment> list;
    uint64_t version;  // orders this copy against one written by closing the store
  };
  std::vector<CommentsCopy> comments;
  {
    std::lock_guard lock(mu_);
    stores.reserve(targets_.size());
    for (auto& [id, rt] : targets_) {
      stores.push_back(rt->store);
      if (rt->commentsDirty) {
        comments.push_back({rt->store, rt->comments, ++rt->commentsVersion});
        rt->commentsDirty = false;
      }
    }
    lastSync_ = now;
    if (IsZero(lastRetain_) || now - lastRetain_ >= kRetainEvery || now < lastRetain_) {
      retain_due = true;
      lastRetain_ = now;
    }
  }
  commitState();
  for (CommentsCopy& c : comments) c.store->saveComments(c.list, c.version);
  // One sync of the data folder's file system for all the stores, not one
  // per file: the promise (appended before the pass, on disk after it) is
  // the same.
  syncStores(stores);
  if (retain_due) retention(now);
}

void Engine::saveLocked(std::unique_lock<std::mutex>& lock) {
  markDirty();
  commitStateLocked(lock);
}

Engine::SaveBatch::SaveBatch(Engine& e) : e_(e), outer_(tBatching) { tBatching = &e; }

Engine::SaveBatch::~SaveBatch() {
  tBatching = outer_;
  e_.commitUnlessBatched();
}

void Engine::commitUnlessBatched() {
  if (tBatching != this) commitState();
}

void Engine::commitState() {
  std::unique_lock lock(mu_);
  commitStateLocked(lock);
}

void Engine::commitStateLocked(std::unique_lock<std::mutex>& lock) {
  const uint64_t want = changeSeq_;
  while (savedSeq_ < want) {
    // A save under way may have encoded the state before this change; wait
    // for it, then the first waiter to wake writes for everyone after it.
    if (saving_) {
      saveCv_.wait(lock);
    } else {
      writeStateLocked(lock);
    }
  }
}

void Engine::writeStateLocked(std::unique_lock<std::mutex>& lock) {
  const uint64_t seq = changeSeq_;
  Expected<void> r;
  if (opt_.Dir.empty()) {
    // Nothing to write.
  } else if (!stateWritable_) {
    r = Fail(Error(stateErr_));
  } else {
    saving_ = true;
    std::string text = EncodeState(st_);
    lock.unlock();
    r = SaveStateText(opt_.Dir, text);
    lock.lock();
    saving_ = false;
    ++loopStats_.stateWrites;
    stateErr_ = r ? "" : "state: " + r.error().message();
  }
  savedSeq_ = std::max(savedSeq_, seq);
  saveCv_.notify_all();
  if (!r) opt_.Log(LogLevel::kError, "state: " + r.error().message());
}

void Engine::retention(WallTime now) {
  const int64_t nowMs = UnixMillis(now);
  struct Owned {
    std::string id;
    std::shared_ptr<tstore> store;
  };
  std::vector<Owned> owned;
  int64_t rawDays = 0, keepDays = 0;
  {
    std::lock_guard lock(mu_);
    rawDays = st_.Settings.KeepRawDays;
    keepDays = st_.Settings.KeepDays;
    for (auto& [id, rt] : targets_) {
      if (rt->store->persistent()) owned.push_back({id, rt->store});
    }
  }

  int removed = 0;
  std::vector<std::pair<std::string, int64_t>> oldest;  // targets that lost raw files
  for (Owned& o : owned) {
    int n = o.store->retention(nowMs, rawDays, keepDays, kFifteenMinuteKeepDays);
    removed += n;
    if (n > 0) oldest.emplace_back(o.id, o.store->oldestRaw());
  }

  // Route changes older than every kind of data that could show them.
  struct Rewrite {
    std::shared_ptr<tstore> store;
    std::vector<model::RouteChange> list;
    int64_t mark = 0;
  };
  std::vector<Rewrite> rewrites;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ms] : oldest) {
      auto it = targets_.find(id);
      if (it == targets_.end() || !it->second->store->persistent()) continue;
      it->second->firstData = ms != 0 ? FromUnixMillis(ms) : WallTime{};
    }
    const WallTime cut = now - std::chrono::milliseconds(std::max(keepDays, rawDays) * kDayMsP);
    for (auto& [id, rt] : targets_) {
      auto keep = std::find_if(rt->changes.begin(), rt->changes.end(),
                               [&](const model::RouteChange& c) { return c.T >= cut; });
      if (keep == rt->changes.begin()) continue;
      rt->changes.erase(rt->changes.begin(), keep);
      if (rt->store->persistent())
        rewrites.push_back({rt->store, rt->changes, rt->store->changeMark()});
    }
  }
  for (Rewrite& r : rewrites) r.store->rewriteChanges(std::move(r.list), r.mark);

  // Folders of targets removed without their data. What goes is decided
  // under the lock, so no target can be added in between; the files go after
  // it is released, so recording and queries never wait for the removal. A
  // folder that is left with nothing is renamed aside under the lock first:
  // a target with its id added meanwhile makes a fresh folder of its own,
  // which the removal cannot reach.
  if (!opt_.Dir.empty()) {
    struct Removal {
      std::string dir;
      std::vector<std::string> files;
      bool wholeFolder = false;
    };
    std::vector<Removal> removals;
    {
      std::lock_guard lock(mu_);
      const std::string root = opt_.Dir + "/targets/";
      std::error_code ec;
      for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code dec;
        std::string name = it->path().filename().string();
        if (!it->is_directory(dec) || targets_.count(name)) continue;
        OrphanExpiry plan = planOrphanExpiry(it->path().string(), nowMs, rawDays, keepDays);
        Removal r{root + name, std::move(plan.expired), false};
        if (plan.emptied) {
          // Target ids never begin with a dot, so the aside name is no
          // target's; one left by an interrupted pass is simply removed.
          std::string aside = name.starts_with(kRetiredPrefix)
                                  ? r.dir
                                  : fmt::format("{}{}{}", root, kRetiredPrefix, name);
          std::error_code rec;
          if (aside != r.dir) std::filesystem::rename(r.dir, aside, rec);
          if (!rec) {
            r.dir = std::move(aside);
            r.wholeFolder = true;
          }
        }
        if (r.wholeFolder || !r.files.empty()) removals.push_back(std::move(r));
      }
    }
    for (const Removal& r : removals) {
      removed += removeFiles(r.dir, r.files, opt_.HistoryFiles, opt_.Log);
      std::error_code ec;
      if (r.wholeFolder) std::filesystem::remove(r.dir, ec);
    }
  }
  if (removed > 0) {
    opt_.Log(LogLevel::kInfo, fmt::format("retention removed {} expired data files", removed));
  }
}

}  // namespace tarnd::core
