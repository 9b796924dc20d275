// Tool output is outside text: the parsers must take anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sysnet/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto dict = tarnd::sysnet::ParseSCDict(in);
  for (const auto& line : tarnd::sysnet::SplitLines(in)) {
    std::string k, v;
    (void)tarnd::sysnet::KeyValue(line, &k, &v);
  }
  return dict.has_value() ? 0 : 0;
}
