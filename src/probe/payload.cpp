/*
 * Turns a requested packet size into a payload length and builds that many bytes by cycling a
 * pattern.
 */
#include "probe/payload.h"

#include <algorithm>

#include "probe/request.h"

namespace tarnd::probe {

int PayloadLength(int size, bool ipv6, uint16_t flow_id) {
  int n = size - (ipv6 ? kIPv6HeaderLen : kIPv4HeaderLen) - kProbeHeaderLen;
  // A 28-byte IPv6 request gives 28 - 40 - 8 = -20, raised to 0; a flow id then lifts it to 2.
  n = std::max(n, 0);
  if (flow_id != 0) n = std::max(n, kFlowRoom);
  return n;
}

std::vector<uint8_t> FillPayload(std::span<const uint8_t> pattern, int length) {
  if (pattern.empty()) {
    pattern = {reinterpret_cast<const uint8_t*>(kDefaultPayload.data()), kDefaultPayload.size()};
  }
  std::vector<uint8_t> out(static_cast<size_t>(std::max(length, 0)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern[i % pattern.size()];
  return out;
}

}  // namespace tarnd::probe
