// Names and AS texts from DNS answers, as the diagnosis takes them in: the
// safe form never crashes, holds no control or bidirectional formatting
// character, is valid UTF-8 (JSON writers reject anything else) and is
// stable; the registered domain of any name never crashes. The gateway and
// subnet texts of the network detection parse or fail cleanly, and a parsed
// subnet holds its own address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/diagnosis/addr_class.h"
#include "core/diagnosis/dctx.h"
#include "model/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string safe = safeText(in);
  for (unsigned char c : safe) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  for (std::string_view bad : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066",
                               "\u2067", "\u2068", "\u2069", "\u200E", "\u200F", "\u061C"}) {
    if (safe.find(bad) != std::string::npos) std::abort();
  }
  if (!tarnd::model::IsValidUTF8(safe) || safeText(safe) != safe) std::abort();
  (void)regDomain(in);
  (void)regDomain(safe);
  (void)parseGateway(in);
  if (std::optional<subnet> net = parseSubnet(in)) {
    if (net->bits < 0 || net->bits > static_cast<int>(net->net.bytes().size()) * 8) std::abort();
    if (!inSubnet(net->net, *net)) std::abort();
  }
  return 0;
}
