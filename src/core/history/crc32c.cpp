/*
 * Computes the checksum in two ways and picks one on each call by what the CPU offers. Both take a
 * finished checksum, undo its final inversion, feed in the bytes and invert again, which is what
 * lets Crc32cExtend chain pieces and Crc32c start from 0. Input is taken in little-endian words
 * while enough of it remains, then byte by byte.
 */
#include "core/history/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define TARND_CRC32C_X86 1
#endif

namespace tarnd::core {
namespace crc32c_internal {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

// Slicing-by-4 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // Eight steps take one byte through the register: 0x80 is shifted down to 1 in seven, and the
    // eighth turns it into kPolynomial.
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][b] = c;
  }
  // Each row appends one zero byte to the row before by a lookup in row 0, so row 0 must be
  // complete first.
  for (uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 4; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

}  // namespace

uint32_t ExtendPortable(uint32_t crc, const uint8_t* data, size_t n) {
  uint32_t c = ~crc;
  while (n >= 4) {
    // Built by shifts, so neither alignment nor the CPU's byte order matters.
    c ^= static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    // The first byte has three more after it and so uses table 3; the last has none and uses table
    // 0.
    c = kTables[3][c & 0xFF] ^ kTables[2][(c >> 8) & 0xFF] ^ kTables[1][(c >> 16) & 0xFF] ^
        kTables[0][c >> 24];
    data += 4;
    n -= 4;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *data++) & 0xFF];
  return ~c;
}

#ifdef TARND_CRC32C_X86

// The target attribute lets the intrinsics compile without SSE4.2 enabled for the whole build, so
// nothing but the HasHardware() check keeps this off CPUs that lack them.
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const uint8_t* data,
                                                          size_t n) {
  uint64_t c = ~crc;
#ifdef __x86_64__
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, data, 8);
    c = _mm_crc32_u64(c, v);
    data += 8;
    n -= 8;
  }
#endif
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n >= 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    c32 = _mm_crc32_u32(c32, v);
    data += 4;
    n -= 4;
  }
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *data++);
  return ~c32;
}

bool HasHardware() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

#else

// Keeps the declared function defined on other CPUs, so callers link everywhere.
uint32_t ExtendHardware(uint32_t crc, const uint8_t* data, size_t n) {
  return ExtendPortable(crc, data, n);
}
bool HasHardware() { return false; }

#endif

}  // namespace crc32c_internal

uint32_t Crc32cExtend(uint32_t crc, std::span<const uint8_t> data) {
  if (crc32c_internal::HasHardware()) {
    return crc32c_internal::ExtendHardware(crc, data.data(), data.size());
  }
  return crc32c_internal::ExtendPortable(crc, data.data(), data.size());
}

uint32_t Crc32c(std::span<const uint8_t> data) { return Crc32cExtend(0, data); }

}  // namespace tarnd::core
