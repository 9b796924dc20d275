/*
 * Builds each log line completely before taking the lock, so the mutex covers just the write and a
 * swap of the stream cannot land inside a line.
 */
#include "engine/logger.h"

#include <fmt/format.h>
#include <time.h>

#include <ostream>

namespace tarnd::engine {

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 us gives 0
  // s and -1, corrected to second -1 and fraction 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Logger::Logger(std::ostream* out) : out_(out) {}

void Logger::Print(std::string_view text) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  *out_ << line << std::flush;
}

void Logger::SetOutput(std::ostream* out) {
  std::lock_guard lock(mu_);
  out_ = out;
}

}  // namespace tarnd::engine
