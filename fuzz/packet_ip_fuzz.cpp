// Captured IP packets (the answers to raw TCP probes) and bare IPv4 headers:
// any bytes must be accepted or refused without reading past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "probe/packet/errors.h"
#include "probe/packet/ip_header.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::probe;
  const std::span<const uint8_t> in(data, size);
  if (auto p = parseIPPacket(in)) {
    Check(p->Payload.data() >= data && p->Payload.data() + p->Payload.size() == data + size);
    Check(p->IPv6 ? (p->Src.is6() && p->Dst.is6()) : (p->Src.is4() && p->Dst.is4()));
    Check(p->Proto >= 0 && p->Proto <= 255 && p->TTL >= 0 && p->TTL <= 255);
  }
  auto h = parseIPv4Header(in);
  if (h) {
    Check(h->HeaderLen >= 20 && h->HeaderLen <= 60 && h->HeaderLen <= size);
  } else {
    Check(h.error().Is(kErrPacketTooShort) || h.error().Is(kErrWrongIPVersion));
  }
  return 0;
}
