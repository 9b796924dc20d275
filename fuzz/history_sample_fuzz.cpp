// decodeSample over arbitrary bytes: never crashes, and whatever it accepts
// encodes to bytes that decode to the same sample and encode again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/history/record_format.h"
#include "core/history/sample_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kBase = 1767225600000;
  auto s = tarnd::core::decodeSample({data, size}, kBase);
  if (!s) {
    if (!s.error().Is(tarnd::core::kErrCorruptRecord)) std::abort();
    return 0;
  }
  std::vector<uint8_t> b;
  tarnd::core::encodeSample(b, *s, kBase);
  auto again = tarnd::core::decodeSample(b, kBase);
  if (!again || *again != *s) std::abort();
  std::vector<uint8_t> b2;
  tarnd::core::encodeSample(b2, *again, kBase);
  if (b2 != b) std::abort();
  return 0;
}
