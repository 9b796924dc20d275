// decodeRoute over arbitrary bytes: never crashes, and whatever it accepts
// survives an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/history/record_format.h"
#include "core/history/route_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tarnd::core::decodeRoute({data, size});
  if (!r) {
    if (!r.error().Is(tarnd::core::kErrCorruptRecord)) std::abort();
    return 0;
  }
  std::vector<uint8_t> b;
  tarnd::core::encodeRoute(b, *r);
  auto again = tarnd::core::decodeRoute(b);
  if (!again || *again != *r) std::abort();
  return 0;
}
