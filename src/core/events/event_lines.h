// Reading the alert event log's lines: a splitter that turns the file's
// bytes, fed in chunks of any size, into lines of at most a fixed length,
// and the parse of one line into an event.
//
// Lines longer than the limit are dropped whole (the rest of such a line is
// skipped up to its line feed), so a damaged file cannot make the reader
// hold more than the limit in memory. Not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/alert.h"

namespace tarnd::core {

// The longest line read back from the event log, in bytes.
inline constexpr size_t kEventLineMax = 1 << 20;

class lineSplitter {
 public:
  using LineFunc = std::function<void(std::string_view line)>;
  explicit lineSplitter(size_t maxLine = kEventLineMax) : max_(maxLine) {}

  // Calls fn for every complete line in `chunk` (without its line feed).
  void feed(std::string_view chunk, const LineFunc& fn);
  // Calls fn for a last line that had no line feed (a torn write), if any.
  void finish(const LineFunc& fn);
  // Lines dropped for being longer than the limit.
  size_t dropped() const { return dropped_; }

 private:
  size_t max_;
  std::string line_;
  bool skipping_ = false;  // inside a line that passed the limit
  size_t dropped_ = 0;
};

// One line of the log as an event; nullopt when it is not a JSON object
// that reads as an event.
std::optional<model::AlertEvent> parseEventLine(std::string_view line);

}  // namespace tarnd::core
