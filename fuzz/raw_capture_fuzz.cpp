// What a capture socket's ring hands over: any block must be walked, and
// any frame unwrapped and read as a TCP segment, without reading past the
// end. The first two bytes pick the link type for the frame-level checks.
#include <linux/if_arp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "probe/raw/capture_record.h"
#include "probe/raw/captured_tcp.h"

namespace {

using namespace tarnd::probe;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Frame(uint16_t link, std::span<const uint8_t> frame) {
  auto ip = linkPayload(link, frame);
  if (!ip) return;
  Check(!ip->empty() && ip->data() >= frame.data() &&
        ip->data() + ip->size() == frame.data() + frame.size());
  Check((*ip)[0] >> 4 == 4 || (*ip)[0] >> 4 == 6);
  if (auto seg = tcpFromIP(*ip)) Check(seg->Src.valid() && seg->Dst.valid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  walkCaptureBlock(in, [&](const captureRecord& r) {
    Check(r.Frame.empty() ||
          (r.Frame.data() >= data && r.Frame.data() + r.Frame.size() <= data + size));
    Frame(r.LinkType, r.Frame);
  });
  if (size >= 2) {
    const uint16_t links[] = {ARPHRD_ETHER, ARPHRD_LOOPBACK, ARPHRD_NONE, ARPHRD_RAWIP, data[0]};
    Frame(links[data[1] % 5], in.subspan(2));
  }
  return 0;
}
