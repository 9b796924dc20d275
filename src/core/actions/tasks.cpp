// The task starter of alert actions: lanes, bounds and time limits.
#include "core/actions/tasks.h"

#include <algorithm>

namespace tarnd::core {

struct actionTasks::slot {
  slot(std::shared_ptr<actionTasks> o, size_t l) : owner(std::move(o)), lane(l) {}
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
  ~slot() { owner->release(lane); }
  const std::shared_ptr<actionTasks> owner;
  const size_t lane;
};

std::shared_ptr<actionTasks> actionTasks::New(Starter start, std::vector<size_t> bounds) {
  std::shared_ptr<actionTasks> t(new actionTasks(std::move(start), std::move(bounds)));
  t->watcher_ = std::thread([raw = t.get()] { raw->watch(); });
  return t;
}

actionTasks::actionTasks(Starter start, std::vector<size_t> bounds)
    : start_(std::move(start)), root_(Context::Background().WithCancel()) {
  lanes_.resize(bounds.size());
  for (size_t i = 0; i < bounds.size(); ++i) lanes_[i].bound = bounds[i];
}

actionTasks::~actionTasks() { Stop(); }

bool actionTasks::Submit(size_t laneIndex, std::string key, Job job, std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || laneIndex >= lanes_.size()) return false;
    lane& l = lanes_[laneIndex];
    if (l.bound != 0) {
      auto same = key.empty() ? l.queue.end()
                              : std::find_if(l.queue.begin(), l.queue.end(),
                                             [&](const waiting& w) { return w.key == key; });
      if (same != l.queue.end()) {
        same->job = std::move(job);
        same->limit = limit;
        return true;
      }
      l.queue.push_back({std::move(key), std::move(job), limit});
    }
  }
  if (lanes_[laneIndex].bound == 0) {
    start(laneIndex, std::move(job), limit);
  } else {
    pump(laneIndex);
  }
  return true;
}

void actionTasks::start(size_t laneIndex, Job job, std::chrono::nanoseconds limit) {
  // The slot lives in the task's function object: it is given back when the
  // task has run or when the starter drops it unrun.
  std::shared_ptr<slot> held;
  if (lanes_[laneIndex].bound != 0) held = std::make_shared<slot>(shared_from_this(), laneIndex);
  start_([self = shared_from_this(), held = std::move(held), job = std::move(job), limit] {
    self->run(job, limit);
  });
}

void actionTasks::run(const Job& job, std::chrono::nanoseconds limit) {
  Context ctx;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ++running_;
    ctx = root_.WithCancel();
    id = nextID_++;
    deadlines_.emplace(id, std::make_pair(std::chrono::steady_clock::now() + limit, ctx));
  }
  watchCv_.notify_one();
  job(ctx);
  ctx.Cancel();
  std::lock_guard lock(mu_);
  deadlines_.erase(id);
  if (--running_ == 0) idle_.notify_all();
}

void actionTasks::pump(size_t laneIndex) {
  std::unique_lock lock(mu_);
  lane& l = lanes_[laneIndex];
  // One thread starts the lane's jobs at a time; a slot given back while it
  // does is seen when it checks the lane again. Starting outside the lock
  // lets a starter that drops jobs at once call back in here.
  if (l.pumping) return;
  l.pumping = true;
  while (!stopped_ && l.started < l.bound && !l.queue.empty()) {
    waiting w = std::move(l.queue.front());
    l.queue.pop_front();
    ++l.started;
    lock.unlock();
    start(laneIndex, std::move(w.job), w.limit);
    lock.lock();
  }
  l.pumping = false;
}

void actionTasks::release(size_t laneIndex) {
  {
    std::lock_guard lock(mu_);
    --lanes_[laneIndex].started;
  }
  pump(laneIndex);
}

void actionTasks::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (lane& l : lanes_) l.queue.clear();
  }
  root_.Cancel();
  watchCv_.notify_all();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

size_t actionTasks::Waiting(size_t laneIndex) const {
  std::lock_guard lock(mu_);
  return laneIndex < lanes_.size() ? lanes_[laneIndex].queue.size() : 0;
}

void actionTasks::watch() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
      if (it->second.first <= now) {
        it->second.second.Cancel();
        it = deadlines_.erase(it);
      } else {
        next = std::min(next, it->second.first);
        ++it;
      }
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      watchCv_.wait(lock);
    } else {
      watchCv_.wait_until(lock, next);
    }
  }
}

}  // namespace tarnd::core
