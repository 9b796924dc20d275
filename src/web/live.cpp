#include "web/live.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "base/thread_name.h"

namespace tarnd::web {

// One open page: what is waiting for it, and how to wake its connection.
class Live::Page : public httpd::Stream {
 public:
  void Open(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    // The first bytes tell the browser that the stream is open.
    pending_ = "retry: 2000\n\n";
  }

  bool Next(std::string& out) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    out.swap(pending_);
    pending_.clear();
    return true;
  }

  void Push(const std::string& text) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (pending_.size() + text.size() > kLiveBacklog) pending_.clear();
      pending_ += text;
      wake = wake_;
    }
    if (wake) wake();
  }

  void End() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

 private:
  std::mutex mu_;
  std::function<void()> wake_;
  std::string pending_;
  bool ended_ = false;
};

Live::Live() : thread_([this] { run(); }) {}

Live::~Live() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto& w : pages_) {
    if (auto p = w.lock()) p->End();
  }
}

void Live::Post(std::string_view name, std::string_view payload) {
  std::lock_guard lock(mu_);
  if (pages_.empty()) return;
  if (name == "tick") {
    tick_.assign(payload);
  } else if (name == "sample") {
    // Only the target's id matters: the page reads what it shows.
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object() && j.contains("target") && j["target"].is_string()) {
      samples_.insert(j["target"].get<std::string>());
    }
  } else if (name == "route") {
    if (routes_.size() < kLiveEventsKept) routes_.emplace_back(payload);
  } else if (name == "alert") {
    if (alerts_.size() < kLiveEventsKept) alerts_.emplace_back(payload);
  } else {
    return;
  }
  // One wake-up per update, however many events make it up.
  if (!changed_) {
    changed_ = true;
    cv_.notify_one();
  }
}

std::shared_ptr<httpd::Stream> Live::Subscribe() {
  auto p = std::make_shared<Page>();
  std::lock_guard lock(mu_);
  const bool first = !anyPageLocked();
  pages_.push_back(p);
  if (first) cv_.notify_one();  // the thread sleeps without limit until now
  return p;
}

size_t Live::Pages() {
  std::lock_guard lock(mu_);
  anyPageLocked();
  return pages_.size();
}

size_t Live::Turns() {
  std::lock_guard lock(mu_);
  return turns_;
}

bool Live::anyPageLocked() {
  std::erase_if(pages_, [](const std::weak_ptr<Page>& w) { return w.expired(); });
  return !pages_.empty();
}

std::string Live::takeUpdateLocked() {
  auto list = [](const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
    return s + "]";
  };
  std::string samples = "[";
  for (const std::string& id : samples_) {
    samples += (samples.size() > 1 ? "," : "") + nlohmann::json(id).dump();
  }
  samples += "]";
  std::string data = "{\"tick\":" + (tick_.empty() ? std::string("null") : tick_) +
                     ",\"samples\":" + samples + ",\"routes\":" + list(routes_) +
                     ",\"alerts\":" + list(alerts_) + "}";
  tick_.clear();
  samples_.clear();
  routes_.clear();
  alerts_.clear();
  changed_ = false;
  // The payloads are single-line JSON, so one data line carries them.
  return "event: update\ndata: " + data + "\n\n";
}

void Live::run() {
  NameThread("web-live");
  using Clock = std::chrono::steady_clock;
  const auto origin = Clock::now();
  // The first step of the update grid at or after t.
  auto onGrid = [origin](Clock::time_point t) {
    const auto steps = (t - origin + kLivePeriod - Clock::duration(1)) / kLivePeriod;
    return origin + steps * kLivePeriod;
  };
  auto lastSent = origin;    // when anything went out last
  auto lastUpdate = origin;  // the grid step of the last update
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!anyPageLocked()) {
      // Nothing to send to: sleep until a page attaches (Post records
      // nothing meanwhile).
      cv_.wait(lock, [this] { return stop_ || !pages_.empty(); });
      if (stop_) break;
      ++turns_;
      lastSent = Clock::now();  // the page's opening line counts as sent
      continue;
    }
    // With pages: the next update as soon as something changed, else the
    // keep-alive; both on the grid, at most one update per step.
    const auto keepAliveAt = onGrid(lastSent + kLiveKeepAlive);
    if (!changed_) cv_.wait_until(lock, keepAliveAt, [this] { return stop_ || changed_; });
    if (stop_) break;
    auto step = keepAliveAt;
    if (changed_) {
      step = onGrid(std::max(Clock::now(), lastUpdate + kLivePeriod));
      cv_.wait_until(lock, step, [this] { return stop_; });
      if (stop_) break;
    }
    ++turns_;
    std::string text;
    if (changed_) {
      text = takeUpdateLocked();
      lastUpdate = step;
    } else if (Clock::now() >= keepAliveAt) {
      text = ": keep-alive\n\n";
    }
    if (text.empty()) continue;
    lastSent = Clock::now();
    std::vector<std::shared_ptr<Page>> open;
    anyPageLocked();
    for (auto& w : pages_) {
      if (auto p = w.lock()) open.push_back(std::move(p));
    }
    lock.unlock();
    for (auto& p : open) p->Push(text);
    lock.lock();
  }
}

}  // namespace tarnd::web
