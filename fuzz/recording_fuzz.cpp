// Recording files from anywhere: reading never crashes, what it accepts
// holds rounds in time order with hop ttls in range and ascending, so that
// the diagnosis over them never crashes either, and the fast reader of
// round lines gives what the JSON library's reader gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/recording/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::core;
  if (size > (1u << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarnd::Expected<Recording> rec = ReadRecording(in);
  tarnd::Expected<Recording> general = ReadRecording(in, readOptions{.fastRounds = false});
  if (rec.has_value() != general.has_value()) std::abort();
  if (!rec) {
    if (rec.error().message() != general.error().message()) std::abort();
    return 0;
  }
  if (rec->rounds != general->rounds) std::abort();
  int64_t last = INT64_MIN;
  for (const csample& cs : rec->rounds) {
    if (cs.t < last) std::abort();
    last = cs.t;
    int prev = 0;
    for (const chop& h : cs.hops) {
      if (h.ttl < 1 || h.ttl <= prev) std::abort();
      prev = h.ttl;
    }
  }
  if (rec->Rounds() <= 2000) (void)rec->Diagnose(0, 0, "");
  return 0;
}
