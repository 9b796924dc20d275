// Netlink answers are the kernel's bytes, read as outside input: any
// datagram must walk to an end or an error and decode without reading past
// what it holds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sysnet/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  tarnd::sysnet::LinkNames names;
  // The first message's sequence number, so that most inputs are walked.
  uint32_t seq = 0;
  if (size >= 12)
    seq = static_cast<uint32_t>(data[8]) | static_cast<uint32_t>(data[9]) << 8 |
          static_cast<uint32_t>(data[10]) << 16 | static_cast<uint32_t>(data[11]) << 24;
  (void)tarnd::sysnet::WalkNetlinkDump(in, seq, [&](uint16_t, std::span<const uint8_t> payload) {
    if (auto l = tarnd::sysnet::DecodeLink(payload)) names.insert(*l);
    (void)tarnd::sysnet::DecodeRoute(payload, names);
  });
  (void)tarnd::sysnet::DecodeRoute(in, names);
  return 0;
}
