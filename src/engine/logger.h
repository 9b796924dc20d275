// The frame's logger: one line per message on a stream (standard error by
// default), each beginning with the local date and time with microseconds,
// "2026/03/01 14:05:09.123456 ". Thread-safe; the stream can be swapped, for
// example to the service log.
#pragma once

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnd::engine {

class Logger {
 public:
  explicit Logger(std::ostream* out);

  // Writes the prefix, `text` and a newline unless `text` ends with one.
  void Print(std::string_view text);

  // Redirects later lines to `out` (not owned; must outlive its use).
  void SetOutput(std::ostream* out);

 private:
  std::mutex mu_;
  std::ostream* out_;  // guarded by mu_
};

// "2026/03/01 14:05:09.123456 " for `t` in the local time zone.
std::string LogPrefix(std::chrono::system_clock::time_point t);

}  // namespace tarnd::engine
