// TaskPool: runs each submitted task at once on a thread of its own.
//
// Tasks never wait for each other: when no idle thread is free a new one is
// started; after a burst, all but a few idle threads end, so a burst of
// requests costs threads only while it lasts. Reusing threads keeps a request
// from paying for a thread start. SIGPIPE is blocked on the pool's threads, so
// a write to a closed pipe fails with EPIPE instead of ending the process.
// Go() is thread-safe; the destructor waits for every task to finish.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnd::rpc {

class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  void Go(std::function<void()> task);

 private:
  void Work(uint64_t id);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_: threads waiting for a task
  bool stopping_ = false;                    // guarded by mu_
  uint64_t next_id_ = 0;                     // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_: running threads
  std::vector<std::thread> finished_;        // guarded by mu_: ended, to be joined
};

}  // namespace tarnd::rpc
