// Checksum arithmetic on arbitrary bytes: compensation always reaches the
// wanted sum, a Paris UDP datagram always carries the wanted checksum, and
// a region followed by its own checksum always sums to zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/ip_addr.h"
#include "probe/packet/build.h"
#include "probe/packet/checksum.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Ones' complement has two forms of zero, 0x0000 and 0xFFFF. The modulus maps both to 0, so sums
// that differ only in that form count as equal.
bool SameOnesComplement(uint32_t a, uint32_t b) { return a % 0xFFFF == b % 0xFFFF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnd::probe;
  // Six bytes of parameters plus at least two of body keep p.size() / 2 at 1 or more, so the
  // modulus below never divides by zero.
  if (size < 8) return 0;
  const uint16_t want = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const uint32_t start = static_cast<uint32_t>(data[2] << 16 | data[3] << 8 | data[4]);
  const bool ipv6 = data[5] & 1;
  std::vector<uint8_t> body(data + 6, data + size);

  std::vector<uint8_t> p = body;
  // Picks a whole 16-bit word inside the body: with 5 bytes and data[5] = 7, 7 % 2 = 1 gives
  // offset 2, and bytes 2 and 3 exist.
  const size_t at = 2 * (data[5] % (p.size() / 2));
  compensate(p, at, start, want);
  Check(SameOnesComplement(FoldSum(SumWords(p, start)), want));

  // After an odd length the appended sum would straddle two words, so the zero result is only
  // expected for even ones.
  if (body.size() % 2 == 0) {
    std::vector<uint8_t> with_sum = body;
    const uint16_t c = Checksum(body);
    with_sum.push_back(static_cast<uint8_t>(c >> 8));
    with_sum.push_back(static_cast<uint8_t>(c));
    Check(Checksum(with_sum) == 0);
  }

  const tarnd::IpAddr src = ipv6 ? *tarnd::IpAddr::Parse("fd66::2") : *tarnd::IpAddr::Parse("10.66.0.2");
  const tarnd::IpAddr dst =
      ipv6 ? *tarnd::IpAddr::Parse("fd66:9::9") : *tarnd::IpAddr::Parse("10.66.9.9");
  const std::vector<uint8_t> udp = buildUDP(src, dst, 33000, 33434, want, body);
  const uint32_t pseudo = PseudoHeaderSum(src, dst, 17, static_cast<uint32_t>(udp.size()));
  Check(FoldSum(SumWords(udp, pseudo)) == 0xFFFF);
  const uint16_t field = static_cast<uint16_t>(udp[6] << 8 | udp[7]);
  // In UDP a zero field means no checksum was sent, so a wanted 0 cannot appear as such and is
  // only checked for being nonzero.
  Check(field != 0);
  if (want != 0) Check(field == want);
  return 0;
}
