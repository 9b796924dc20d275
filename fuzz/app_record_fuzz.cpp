// The app record read back from the data folder: any bytes give a record
// whose paths are usable, or none; a decoded record survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "svc/app_track.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tarnd::svc::DecodeAppRecord(text);
  if (!r) return 0;
  if (!tarnd::svc::UsableAppPath(r->place.path)) std::abort();
  for (const auto& s : r->seen)
    if (!tarnd::svc::UsableAppPath(s.path)) std::abort();
  auto again = tarnd::svc::DecodeAppRecord(tarnd::svc::EncodeAppRecord(*r));
  if (!again || !(*again == *r)) std::abort();
  return 0;
}
