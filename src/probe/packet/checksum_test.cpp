#include "probe/packet/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <vector>

#include "probe/packet/fixtures_for_tests.h"

namespace tarnd::probe {
namespace {

using fixtures::Bytes;

IpAddr Addr(const char* text) { return *IpAddr::Parse(text); }

// One's complement arithmetic has two zeros, 0x0000 and 0xFFFF.
bool SameOnesComplement(uint32_t a, uint32_t b) { return a % 0xFFFF == b % 0xFFFF; }

TEST(Checksum, KnownVectors) {
  // Expected values computed independently (RFC 1071's worked example and a
  // separate implementation), covering odd tails and the 8-byte fast path.
  struct Case {
    const char* hex;
    uint16_t want;
  };
  const std::vector<Case> cases = {
      {"", 0xFFFF},
      {"00 01 f2 03 f4 f5 f6 f7", 0x220d},
      {"01", 0xfeff},  // an odd last byte is the high byte of its word
      {"ab cd ef", 0x6531},
      {"a5", 0x5aff},
      {"4d ca", 0xb235},
      {"18 25 30 bb 1d 6d 13", 0x86b2},
      {"2c de d6 23 7b 2e d9 1e", 0xa8b0},
      {"3f 72 1f cb 19 71 17 44 94", 0xdc0c},
      {"d6 49 3c 9d 5c 34 60 be 31 20 1e 69 fe da a0", 0x41c1},
      {"ee e8 b9 99 7f 5c 7c 29 99 fd af e5 93 25 3c d6", 0x4218},
      {"54 af 4d fa d7 14 27 a0 ae b3 fe e9 23 2f 8a f2 21", 0xe1e1},
      {"1f 9e e4 91 c5 b1 0b ec b5 56 3b fc 1e 6f 93 42 7e cb c8 fe 29 55 e5 cd 8e 46 dc 8e d4 "
       "b7 c2 76 4d",
       0xe13b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Checksum(Bytes(c.hex)), c.want);
  }
}

TEST(Checksum, CorrectRegionsSumToZero) {
  // Headers and messages of the fixtures carry checksums computed elsewhere.
  const std::vector<uint8_t> v4 = Bytes(fixtures::kTimeExceededUdp4Raw);
  const std::span<const uint8_t> all(v4);
  EXPECT_EQ(Checksum(all.first(20)), 0);     // outer IPv4 header
  EXPECT_EQ(Checksum(all.subspan(20)), 0);   // the ICMP message
  EXPECT_EQ(Checksum(all.subspan(28, 20)), 0);  // quoted IPv4 header
  // A long run of carries: 100000 words of 0xFFFF.
  EXPECT_EQ(Checksum(std::vector<uint8_t>(200000, 0xFF)), 0);
}

TEST(PseudoHeaderSum, Families) {
  const IpAddr c4 = Addr("10.66.0.2"), t4 = Addr("10.66.9.9");
  EXPECT_EQ(PseudoHeaderSum(c4, t4, 17, 20), 0x1db4u);
  EXPECT_EQ(PseudoHeaderSum(Addr("fd66::2"), Addr("fd66:9::9"), 58, 0x12345), 0x21e60u);
  // IPv4-mapped addresses (and a mix of forms) sum to the same one's
  // complement value as the IPv4 pseudo-header: 0xFFFF is a zero.
  const IpAddr c4m = Addr("::ffff:10.66.0.2"), t4m = Addr("::ffff:10.66.9.9");
  for (uint32_t len : {8u, 20u, 1480u}) {
    const uint32_t v4 = FoldSum(PseudoHeaderSum(c4, t4, 6, len));
    EXPECT_TRUE(SameOnesComplement(FoldSum(PseudoHeaderSum(c4m, t4m, 6, len)), v4));
    EXPECT_TRUE(SameOnesComplement(FoldSum(PseudoHeaderSum(c4, t4m, 6, len)), v4));
  }
}

TEST(Compensate, ReachesTheWantedSumWhateverThePacketHolds) {
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> p(2 + rng() % 80);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    const size_t at = 2 * (rng() % (p.size() / 2));
    const uint32_t start = rng() % 0x40000;
    uint16_t want = static_cast<uint16_t>(rng());
    if (i < 4) want = std::array<uint16_t, 4>{0, 1, 0x7FFF, 0xFFFF}[i];
    compensate(p, at, start, want);
    ASSERT_TRUE(SameOnesComplement(FoldSum(SumWords(p, start)), want))
        << "size " << p.size() << " at " << at << " want " << want;
  }
}

}  // namespace
}  // namespace tarnd::probe
