#include "rpc/task_pool.h"

#include <pthread.h>
#include <signal.h>

#include "base/thread_name.h"


namespace tarnd::rpc {
namespace {

// Idle threads kept for the next tasks; more than these end at once. Idle
// threads wait without a time limit: a timed wait costs a timer per task.
constexpr size_t kMaxIdle = 128;

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Workers drain the queue before ending; wait for all of them.
  while (!threads_.empty() || !finished_.empty()) {
    std::vector<std::thread> done = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
    if (!threads_.empty()) cv_.wait(lock, [&] { return !finished_.empty(); });
  }
}

void TaskPool::Go(std::function<void()> task) {
  std::vector<std::thread> done;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      wake = true;
    } else {
      uint64_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { Work(id); }));
    }
    done.swap(finished_);
  }
  // Woken after the lock is released, so the worker does not wake only to
  // wait for it.
  if (wake) cv_.notify_one();
  for (auto& t : done) t.join();
}

void TaskPool::Work(uint64_t id) {
  NameThread("rpc-task");
  BlockSigpipe();
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_ || idle_ >= kMaxIdle) break;
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
  auto node = threads_.extract(id);
  finished_.push_back(std::move(node.mapped()));
  cv_.notify_all();
}

}  // namespace tarnd::rpc
