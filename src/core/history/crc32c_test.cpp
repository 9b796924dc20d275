/*
 * Checks the checksum against published values and the implementations against each other. The
 * known vectors go through the public function, the table code and, where the CPU has it, the
 * hardware code. The second test then takes the table code as the reference for random data of
 * many lengths and start offsets.
 */
#include "core/history/crc32c.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tarnd::core {
namespace {

using crc32c_internal::ExtendHardware;
using crc32c_internal::ExtendPortable;
using crc32c_internal::HasHardware;

// The cast keeps the low eight bits, so a sequence may run past 255 or below 0. Filled(32, 31, -1)
// counts from 31 down to 0.
std::vector<uint8_t> Filled(size_t n, int start, int step) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + step * static_cast<int>(i));
  return v;
}

TEST(Crc32c, StandardVectors) {
  // RFC 3720 (iSCSI) B.4 vectors and the common check value.
  std::vector<uint8_t> iscsi_read = {
      0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0x04, 0,
      0,    0,    0, 0x14, 0, 0, 0, 0x18, 0x28, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  std::string check = "123456789";
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"123456789", {check.begin(), check.end()}, 0xE3069283},
      {"32 zeros", std::vector<uint8_t>(32, 0), 0x8A9136AA},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"ascending", Filled(32, 0, 1), 0x46DD794E},
      {"descending", Filled(32, 31, -1), 0x113FDB5C},
      {"iscsi read", iscsi_read, 0xD9963A56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc32c(c.data), c.want);
    EXPECT_EQ(ExtendPortable(0, c.data.data(), c.data.size()), c.want);
    if (HasHardware()) {
      EXPECT_EQ(ExtendHardware(0, c.data.data(), c.data.size()), c.want);
    }
  }
}

TEST(Crc32c, ImplementationsAgreeOnEveryLengthAndAlignment) {
  // A fixed seed keeps a failure repeatable; mt19937 gives the same numbers on every standard
  // library.
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(600);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Eight successive offsets meet each alignment of an 8-byte word wherever the buffer starts, and
  // the lengths leave each possible tail after the word loops.
  for (size_t off = 0; off < 8; ++off) {
    for (size_t n = 0; n + off <= 520; ++n) {
      const uint8_t* p = buf.data() + off;
      uint32_t want = ExtendPortable(0, p, n);
      if (HasHardware()) {
        ASSERT_EQ(ExtendHardware(0, p, n), want) << off << " " << n;
      }
      // Extending in two pieces gives the checksum of the whole.
      size_t cut = n / 3;
      // For n = 10 the pieces are 3 and 7 bytes, so the second starts at another alignment. Below
      // n = 3 the first piece is empty and its checksum, 0, must act as a fresh start.
      ASSERT_EQ(Crc32cExtend(Crc32c({p, cut}), {p + cut, n - cut}), want) << off << " " << n;
    }
  }
}

}  // namespace
}  // namespace tarnd::core
