// actionPool: a fixed number of worker threads taking jobs from a bounded
// queue, each job with its own time limit. Alerts on thousands of targets
// may make actions due every round; a full queue refuses the job instead of
// piling up threads or memory.
//
// Thread safety: Submit may be called from any thread. The destructor
// cancels the running jobs' contexts, drops the queued ones and joins the
// workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tarnd::core {

class actionPool {
 public:
  using Job = std::function<void(const Context& ctx)>;

  actionPool(size_t workers, size_t queueCap);
  ~actionPool();
  actionPool(const actionPool&) = delete;
  actionPool& operator=(const actionPool&) = delete;

  // Queues `job`; it runs with a context that ends after `limit` (or when
  // the pool goes). False when the queue is full: the job was not taken.
  bool Submit(Job job, std::chrono::nanoseconds limit);

  size_t workers() const { return threads_.size(); }

 private:
  struct queued {
    Job job;
    std::chrono::nanoseconds limit;
  };
  struct running {
    Context ctx;
    std::chrono::steady_clock::time_point deadline;
    bool active = false;
  };
  void work(size_t slot);
  void watch();

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;       // work queued or stopping
  std::condition_variable watchCv_;  // a deadline to watch or stopping
  std::deque<queued> q_;
  std::vector<running> slots_;
  bool stop_ = false;
  Context root_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace tarnd::core
