// ICMPv6 messages as raw and datagram sockets deliver them (no IP header):
// any bytes must parse or fail with one of the parser's errors, and every
// view in the result must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "probe/packet/errors.h"
#include "probe/packet/icmp.h"
#include "probe/packet/ip_header.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Inside(std::span<const uint8_t> view, std::span<const uint8_t> in) {
  return view.empty() ||
         (view.data() >= in.data() && view.data() + view.size() <= in.data() + in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::probe;
  const std::span<const uint8_t> in(data, size);
  auto m = ParseICMP(in, true);
  if (!m) {
    Check(m.error().Is(kErrPacketTooShort) || m.error().Is(kErrWrongIPVersion));
  } else {
    Check(m->IPv6 && !m->Src.valid() && m->TTL == 0);
    Check(Inside(m->Data, in));
    Check(m->MTU >= 0);
    for (const MPLSEntry& e : m->MPLS) Check(e.Label < (1u << 20) && e.TC < 8);
    if (m->Quote) {
      Check(m->Quote->Transport >= 0 && m->Quote->Transport <= 8);
      Check(m->Quote->Proto >= -1 && m->Quote->Proto <= 255);
      Check(Inside(m->Quote->Payload, in));
      Check(m->Quote->Src.is6() && m->Quote->Dst.is6());
    }
  }
  const IPv6Transport t = ipv6Transport(in);
  Check(t.Offset <= size);
  Check(t.Proto >= 0 || t.Offset == size);
  return 0;
}
