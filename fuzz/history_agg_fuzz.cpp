// decodeAgg over arbitrary bytes: never crashes, and whatever it accepts
// survives an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/history/agg_codec.h"
#include "core/history/record_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rec = tarnd::core::decodeAgg({data, size});
  if (!rec) {
    if (!rec.error().Is(tarnd::core::kErrCorruptRecord)) std::abort();
    return 0;
  }
  std::vector<uint8_t> b;
  tarnd::core::encodeAgg(b, *rec);
  auto again = tarnd::core::decodeAgg(b);
  if (!again || *again != *rec) std::abort();
  return 0;
}
