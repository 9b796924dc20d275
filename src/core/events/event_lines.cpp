/*
 * Cuts a byte stream into lines and reads a line as an alert event; line_ carries an unfinished
 * line from one feed to the next, so finish must follow the last chunk.
 */
#include "core/events/event_lines.h"

#include "model/codec.h"

namespace tarnd::core {

void lineSplitter::feed(std::string_view chunk, const LineFunc& fn) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      // The length is checked before appending: with a limit of 8, five bytes and then four make
      // 9, and the line is dropped up to its line feed.
      if (line_.size() + part.size() > max_) {
        skipping_ = true;
        line_.clear();
        ++dropped_;
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) fn(line_);
    line_.clear();
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void lineSplitter::finish(const LineFunc& fn) {
  if (!skipping_ && !line_.empty()) fn(line_);
  line_.clear();
  skipping_ = false;
}

std::optional<model::AlertEvent> parseEventLine(std::string_view line) {
  size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos || line[start] != '{') return std::nullopt;
  Expected<model::AlertEvent> ev = model::FromJson<model::AlertEvent>(line);
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

}  // namespace tarnd::core
