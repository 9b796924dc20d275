/*
 * Sums big-endian words into a wide accumulator and folds the carries only at the end. The packet
 * builders chain these steps: the pseudo-header sum seeds SumWords, and FoldSum reduces the total
 * before it is complemented.
 */
#include "probe/packet/checksum.h"

#include <cassert>

#include "probe/packet/byte_order.h"

namespace tarnd::probe {

uint64_t SumWords(std::span<const uint8_t> b, uint64_t sum) {
  const size_t n = b.size();
  const uint8_t* p = b.data();
  size_t i = 0;
  // Eight bytes per step: four independent word loads keep the loop short
  // for the payload-sized buffers that probes carry.
  for (; i + 8 <= n; i += 8) {
    sum += (uint32_t{p[i]} << 8 | p[i + 1]) + (uint32_t{p[i + 2]} << 8 | p[i + 3]) +
           (uint32_t{p[i + 4]} << 8 | p[i + 5]) + (uint32_t{p[i + 6]} << 8 | p[i + 7]);
  }
  for (; i + 2 <= n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (i < n) sum += uint32_t{p[i]} << 8;
  return sum;
}

// One pass may leave a new carry, hence the loop: 0x1FFFF becomes 0x10000, then 1.
uint16_t FoldSum(uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(sum);
}

uint16_t Checksum(std::span<const uint8_t> b) {
  return static_cast<uint16_t>(~FoldSum(SumWords(b)));
}

uint32_t PseudoHeaderSum(const IpAddr& src, const IpAddr& dst, uint8_t proto, uint32_t length) {
  if (src.is4() && dst.is4()) {
    return static_cast<uint32_t>(SumWords(src.bytes()) + SumWords(dst.bytes())) + proto + length;
  }
  auto sum16 = [](const IpAddr& a) -> uint32_t {
    if (a.is6()) return static_cast<uint32_t>(SumWords(a.bytes()));
    // ::ffff:a.b.c.d
    if (a.is4()) return 0xFFFF + static_cast<uint32_t>(SumWords(a.bytes()));
    return 0;
  };
  // A 32-bit length counts as two 16-bit words, so its halves are added separately.
  return sum16(src) + sum16(dst) + (length & 0xFFFF) + (length >> 16) + proto;
}

void compensate(std::span<uint8_t> packet, size_t at, uint32_t start, uint16_t want) {
  assert(at % 2 == 0 && at + 2 <= packet.size());
  StoreBE16(packet, at, 0);
  const uint16_t s = FoldSum(SumWords(packet, start));
  // Adding ~s cancels the rest of the packet: for s = 0x1234 and want = 0xbeef, 0xedcb + 0xbeef
  // folds to 0xacbb, and 0x1234 + 0xacbb = 0xbeef.
  const uint16_t c = FoldSum(uint32_t{static_cast<uint16_t>(~s)} + want);
  StoreBE16(packet, at, c);
}

}  // namespace tarnd::probe
