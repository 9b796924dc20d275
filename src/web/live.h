// Live: the engine's events ("tick", "sample", "route", "alert") turned
// into Server-Sent Events for the open pages, coalesced so that a page
// gets at most one message per kLivePeriod however many targets there are.
//
// Post is called by the engine's event sink with the engine lock held: it
// only records the event (the latest tick, which targets had samples, the
// route and alert events, each bounded) and never blocks on a page. A
// thread of its own ("web-live") sends one "update" message per period when
// anything changed, and a comment line every kLiveKeepAlive so that a page
// that went away is noticed. It wakes only for that work: not at all while
// no page listens, and between updates only for the next keep-alive.
// Updates leave on a grid of kLivePeriod steps, so the events of one burst
// travel together. The update's data:
//   {"tick": <the latest tick event or null>, "samples": [target ids],
//    "routes": [route events], "alerts": [alert events]}
// with the events' own payloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpd/server.h"

namespace tarnd::web {

inline constexpr std::chrono::milliseconds kLivePeriod{500};
inline constexpr std::chrono::seconds kLiveKeepAlive{10};
// Route and alert events kept per update; beyond, the page re-reads.
inline constexpr size_t kLiveEventsKept = 64;
// What a page that does not read may have waiting; beyond, the oldest
// updates give way.
inline constexpr size_t kLiveBacklog = 256 * 1024;

class Live {
 public:
  Live();
  ~Live();  // ends every stream
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Records one engine event; `payload` is its JSON text.
  void Post(std::string_view name, std::string_view payload);

  // A new page's stream (for httpd::Response::stream).
  std::shared_ptr<httpd::Stream> Subscribe();

  // The number of open streams.
  size_t Pages();

  // How often the sending thread has woken so far (for tests of idleness).
  size_t Turns();

  class Page;

 private:
  void run();
  std::string takeUpdateLocked();
  // Drops the streams that ended; true while any is open.
  bool anyPageLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool changed_ = false;
  size_t turns_ = 0;
  std::string tick_;
  std::set<std::string> samples_;
  std::vector<std::string> routes_;
  std::vector<std::string> alerts_;
  std::vector<std::weak_ptr<Page>> pages_;
  std::thread thread_;  // last: started when the rest is ready
};

}  // namespace tarnd::web
