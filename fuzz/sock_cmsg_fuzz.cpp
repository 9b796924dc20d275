// The control-data parser over arbitrary bytes: the first byte says where the
// control data ends and the message name begins.
#include <cstddef>
#include <cstdint>
#include <span>

#include "probe/sock/cmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t cut = in.size() == 0 ? 0 : (static_cast<size_t>(data[0]) * 8) % (in.size() + 1);
  auto meta = tarnd::probe::ParseCmsgs(in.first(cut), in.subspan(cut));
  if (meta.hop_limit < 0 || meta.hop_limit > 255) __builtin_trap();
  return 0;
}
