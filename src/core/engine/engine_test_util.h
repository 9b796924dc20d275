// Fakes and helpers for engine tests: a clock that moves only when told, a
// resolver with scripted answers, background jobs run on demand, a prober
// that hands its result queue to the test, and a peer into the engine.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.h"

namespace tarnd::core {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime t) : t_(t) {}
  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  mutable std::mutex mu_;
  WallTime t_;
};

class FakeResolver final : public Resolver {
 public:
  // Answers for a host; an empty list means "no such host".
  void Set(const std::string& host, std::vector<IpAddr> addrs) {
    std::lock_guard lock(mu_);
    answers_[host] = std::move(addrs);
  }
  // TXT records for a name; names without them answer no records.
  void SetTXT(const std::string& name, std::vector<std::string> records) {
    std::lock_guard lock(mu_);
    txt_[name] = std::move(records);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Expected<std::vector<std::string>> LookupAddr(const Context&, const IpAddr&,
                                                std::chrono::nanoseconds) override {
    return Fail(Error("lookup: no such host", kErrNoSuchHost));
  }
  Expected<std::vector<IpAddr>> LookupNetIP(const Context&, std::string_view, std::string_view host,
                                            std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    ++calls_;
    auto it = answers_.find(std::string(host));
    if (it == answers_.end() || it->second.empty()) {
      return Fail(Error("lookup " + std::string(host) + ": no such host", kErrNoSuchHost));
    }
    return it->second;
  }
  Expected<std::vector<std::string>> LookupTXT(const Context&, std::string_view name,
                                               std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    auto it = txt_.find(std::string(name));
    return it == txt_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<IpAddr>> answers_;
  std::map<std::string, std::vector<std::string>> txt_;
  int calls_ = 0;
};

// Background jobs kept until the test runs them.
class JobQueue {
 public:
  AsyncFunc Async() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    };
  }
  size_t RunAll() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j();
    return jobs.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    jobs_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
};

class EngineTestPeer {
 public:
  static uint64_t Results(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.loopStats_.results;
  }
  static uint64_t MaxResultsInPass(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.loopStats_.maxResultsInPass;
  }
  static uint64_t Steps(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.loopStats_.steps;
  }
  static IpAddr Dst(Engine& e, const std::string& id) {
    std::lock_guard lock(e.mu_);
    return e.targets_.at(id)->dst;
  }
  static std::chrono::nanoseconds Phase(Engine& e, const std::string& id) {
    std::lock_guard lock(e.mu_);
    return e.targets_.at(id)->phase;
  }
  static model::Config Cfg(Engine& e, const std::string& id) {
    std::lock_guard lock(e.mu_);
    return e.targets_.at(id)->cfg;
  }
  static bool Dirty(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.changeSeq_ != e.savedSeq_;
  }
  // Gives an engine that is driven by hand (never started) a prober.
  static void SetProber(Engine& e, std::unique_ptr<probe::Prober> p) {
    std::lock_guard lock(e.mu_);
    e.proberCaps_ = p->Caps();
    e.prober_ = std::move(p);
  }
  // Whether another thread could take the engine lock at this moment.
  static bool LockFree(Engine& e) {
    bool free = false;
    std::thread([&] {
      if (e.mu_.try_lock()) {
        free = true;
        e.mu_.unlock();
      }
    }).join();
    return free;
  }
  static uint64_t StateWrites(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.loopStats_.stateWrites;
  }
  static std::map<std::string, std::map<std::string, std::string>> Aliases(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.st_.Aliases;
  }
  static size_t RingLen(Engine& e, const std::string& id) {
    std::lock_guard lock(e.mu_);
    return e.targets_.at(id)->recent.len();
  }
};

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnd-engine-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarnd::core
