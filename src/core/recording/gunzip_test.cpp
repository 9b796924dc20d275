#include "core/recording/gunzip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/recording/recording.h"
#include "core/testing/gzip.h"

namespace tarnd::core {
namespace {

using testing::Gzip;

TEST(Gunzip, MembersCapAndDamage) {
  const std::string a(5000, 'a'), b = "second member\n";
  const std::string both = Gzip(a) + Gzip(b);
  Expected<std::string> out = gunzip(both, 1 << 20);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, a + b);

  // Exactly the cap is fine; one byte more is not.
  EXPECT_TRUE(gunzip(both, a.size() + b.size()));
  Expected<std::string> big = gunzip(both, a.size() + b.size() - 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), fmt::format("the decompressed recording is larger than {} bytes",
                                               a.size() + b.size() - 1));

  const std::string gz = Gzip(a);
  Expected<std::string> cut = gunzip(std::string_view(gz).substr(0, gz.size() - 6), 1 << 20);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "the gzip data ends early");
  std::string bad = gz;
  bad[12] = static_cast<char>(bad[12] ^ 0x55);
  EXPECT_FALSE(gunzip(bad, 1 << 20));
}

// Bytes of address space the process holds now (VmSize), 0 when unknown.
uint64_t AddressSpace() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  }
  return 0;
}

// Reads `gz` as a recording with 256 MiB of address space to spare: 0 when
// it fails on the length check as it should.
int ReadWithLittleRoom(const std::string& gz) {
  const uint64_t now = AddressSpace();
  if (now == 0) return 3;
  const rlim_t limit = now + (256u << 20);
  rlimit lim{.rlim_cur = limit, .rlim_max = limit};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 4;
  Expected<Recording> rec = ReadRecording(gz);
  return !rec && rec.error().message() == "gzip: incorrect length check" ? 0 : 1;
}

// A 1 KB recording whose size trailer claims 4 GiB, read in a child whose
// address space may grow by only 256 MiB: the reader answers with an error
// instead of reserving what the trailer says.
TEST(Gunzip, SizeTrailerIsNotTrusted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory defeats an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's shadow memory defeats an address-space limit";
#endif
#endif
  std::string text;
  for (int i = 0; text.size() < 1000; ++i)
    text += fmt::format("{{\"type\":\"comment\",\"n\":{}}}\n", i);
  std::string gz = Gzip(text);
  for (size_t i = gz.size() - 4; i < gz.size(); ++i) gz[i] = '\xff';  // ISIZE 4 GiB − 1
  ASSERT_LT(gz.size(), 1024u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ReadWithLittleRoom(gz)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnd::core
