// The alert event log comes back from disk after crashes and damage: any
// bytes, split into chunks of any size, must read without crashing, every
// line stays within the limit, and an event that reads must write a line
// that reads back to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/events/event_lines.h"
#include "model/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  tarnd::core::lineSplitter lines(256);
  auto take = [](std::string_view line) {
    if (line.size() > 256) std::abort();
    auto ev = tarnd::core::parseEventLine(line);
    if (!ev) return;
    auto back = tarnd::core::parseEventLine(tarnd::model::ToJson(*ev));
    if (!back || !(*back == *ev)) std::abort();
  };
  for (size_t i = 0; i < text.size(); i += chunk) lines.feed(text.substr(i, chunk), take);
  lines.finish(take);
  return 0;
}
