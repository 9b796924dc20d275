// The state file and typed addresses come from outside: any bytes must read
// without crashing; a state that reads must write a file that reads back to
// the same state, and a parsed address must parse again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/persisted.h"
#include "core/targets/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnd::core::Persisted st = tarnd::core::BuiltinState();
  if (tarnd::core::DecodeState(text, st)) {
    tarnd::core::Persisted back = tarnd::core::BuiltinState();
    if (!tarnd::core::DecodeState(tarnd::core::EncodeState(st), back)) std::abort();
    if (!(back == st)) std::abort();
    tarnd::core::NormalizeState(st, {});
  }
  if (size <= 600) {
    auto a = tarnd::core::ParseAddress(text);
    if (a) {
      std::string again = a->Host;
      if (a->Forced && !a->IP.valid()) again = "ipv" + a->Family + ":" + again;
      auto b = tarnd::core::ParseAddress(again);
      if (!b || b->Host != a->Host || b->Family != a->Family) std::abort();
    }
  }
  return 0;
}
