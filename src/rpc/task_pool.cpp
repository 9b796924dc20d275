#include "rpc/task_pool.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

namespace tarnd::rpc {
namespace {

// How long an idle thread waits for work before it ends.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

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
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else {
      uint64_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { Work(id); }));
    }
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void TaskPool::Work(uint64_t id) {
  BlockSigpipe();
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleLifetime, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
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
