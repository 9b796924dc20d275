// ICMP over IPv4, with or without the IP header a raw socket puts in front:
// any bytes must parse or fail with one of the parser's errors, and every
// view in the result must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "probe/packet/errors.h"
#include "probe/packet/icmp.h"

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
  auto m = ParseICMP(in, false);
  if (!m) {
    Check(m.error().Is(kErrPacketTooShort) || m.error().Is(kErrWrongIPVersion) ||
          m.error().Is(kErrNotICMP));
    return 0;
  }
  Check(!m->IPv6);
  Check(Inside(m->Data, in));
  Check(m->MTU >= 0 && m->MTU <= 0xFFFF);
  Check(!m->Src.valid() || m->Src.is4());
  for (const MPLSEntry& e : m->MPLS) Check(e.Label < (1u << 20) && e.TC < 8);
  Check(m->MPLS.empty() || m->Extension);
  if (m->Quote) {
    const MessageKind k = m->Kind();
    Check(k == MessageKind::kTimeExceeded || k == MessageKind::kUnreachable ||
          k == MessageKind::kParamProblem);
    Check(m->Quote->Transport >= 0 && m->Quote->Transport <= 8);
    Check(Inside(m->Quote->Payload, in));
    Check(m->Quote->Src.is4() && m->Quote->Dst.is4());
  }
  auto q = ParseQuote(in, false);
  if (q) Check(Inside(q->Payload, in) && q->Transport <= 8);
  return 0;
}
