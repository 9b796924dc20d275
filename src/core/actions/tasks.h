// actionTasks: starts every job as a task of its own through the host's task
// starter, so one slow job never holds up another. A lane with a bound runs
// at most that many of its jobs at once (network deliveries and programs
// may hang for minutes); its other jobs wait in order without holding a
// thread, and a waiting job is replaced by a newer one with the same
// non-empty key (an action repeated every round keeps only its newest
// values instead of piling up). Every job runs with a context that ends at
// its time limit or at Stop.
//
// Thread safety: every method may be called from any thread. Once Stop has
// returned no job runs and none starts; a job that the starter drops is
// forgotten when the starter destroys it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tarnd::core {

class actionTasks : public std::enable_shared_from_this<actionTasks> {
 public:
  using Starter = std::function<void(std::function<void()>)>;
  using Job = std::function<void(const Context& ctx)>;

  // One lane per entry of `bounds`: how many of its jobs run at once, 0 for
  // no bound.
  static std::shared_ptr<actionTasks> New(Starter start, std::vector<size_t> bounds);
  ~actionTasks();
  actionTasks(const actionTasks&) = delete;
  actionTasks& operator=(const actionTasks&) = delete;

  // Starts `job` in `lane`, or queues it there while the lane is at its
  // bound. False after Stop: the job was not taken.
  bool Submit(size_t lane, std::string key, Job job, std::chrono::nanoseconds limit);

  // Cancels the running jobs' contexts, drops the waiting ones and waits
  // until every running job has returned.
  void Stop();

  // Jobs of `lane` waiting for room.
  size_t Waiting(size_t lane) const;

 private:
  struct waiting {
    std::string key;
    Job job;
    std::chrono::nanoseconds limit;
  };
  struct lane {
    size_t bound = 0;
    size_t started = 0;  // handed to the starter and not yet destroyed
    bool pumping = false;
    std::deque<waiting> queue;
  };
  // Gives a lane's slot back when the task that held it is destroyed.
  struct slot;

  actionTasks(Starter start, std::vector<size_t> bounds);
  void start(size_t lane, Job job, std::chrono::nanoseconds limit);
  void run(const Job& job, std::chrono::nanoseconds limit);
  void pump(size_t lane);
  void release(size_t lane);
  void watch();

  const Starter start_;
  mutable std::mutex mu_;
  std::condition_variable idle_;     // a running job returned
  std::condition_variable watchCv_;  // a deadline to watch, or stopping
  std::vector<lane> lanes_;
  bool stopped_ = false;
  size_t running_ = 0;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::pair<std::chrono::steady_clock::time_point, Context>> deadlines_;
  Context root_;
  std::thread watcher_;
};

}  // namespace tarnd::core
