// Quote must turn any bytes into one printable, double-quoted line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q = tarnd::Quote(in);
  // The size test comes first: front() and back() need a non-empty string, and a lone quote would
  // pass as both ends.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (char c : q) {
    // Where char is signed, bytes from 0x80 up would compare as negative without the cast.
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (auto a = tarnd::IpAddr::Parse(in)) {
    auto again = tarnd::IpAddr::Parse(a->ToString());
    if (!again || *again != *a) std::abort();
  }
  tarnd::Expected<int> e = tarnd::Fail("x");
  return e.has_value() ? 1 : 0;
}
