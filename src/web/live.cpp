#include "web/live.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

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
  changed_ = true;
}

std::shared_ptr<httpd::Stream> Live::Subscribe() {
  auto p = std::make_shared<Page>();
  std::lock_guard lock(mu_);
  std::erase_if(pages_, [](const std::weak_ptr<Page>& w) { return w.expired(); });
  pages_.push_back(p);
  return p;
}

size_t Live::Pages() {
  std::lock_guard lock(mu_);
  std::erase_if(pages_, [](const std::weak_ptr<Page>& w) { return w.expired(); });
  return pages_.size();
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
  using Clock = std::chrono::steady_clock;
  auto lastSent = Clock::now();
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, kLivePeriod, [this] { return stop_; });
    if (stop_) break;
    std::string text;
    if (changed_) {
      text = takeUpdateLocked();
    } else if (Clock::now() - lastSent >= kLiveKeepAlive) {
      text = ": keep-alive\n\n";
    }
    if (text.empty()) continue;
    lastSent = Clock::now();
    std::vector<std::shared_ptr<Page>> open;
    std::erase_if(pages_, [](const std::weak_ptr<Page>& w) { return w.expired(); });
    for (auto& w : pages_) {
      if (auto p = w.lock()) open.push_back(std::move(p));
    }
    lock.unlock();
    for (auto& p : open) p->Push(text);
    lock.lock();
  }
}

}  // namespace tarnd::web
