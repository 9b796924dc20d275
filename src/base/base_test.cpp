/*
 * Checks the base helpers with fixed inputs: errors, contexts, ids, log level names, quoting, text
 * trimming, addresses and the open-file limit. Quoting and address parsing run tables of input and
 * wanted text, and print the input when a row fails. The tests can run in any order: they share
 * only a constant sentinel and the process's open-file limit, which the last test changes and must
 * put back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/log.h"

namespace tarnd {
namespace {

const Error kSentinel("administrator rights are required");

TEST(Error, RecognisedByIdentityThroughWrapping) {
  // Same text as the sentinel but a node of its own, so Is() must tell the two apart.
  Error same_text("administrator rights are required");
  EXPECT_FALSE(same_text.Is(kSentinel));
  EXPECT_TRUE(kSentinel.Is(kSentinel));

  Error once = Error::Wrap("install", kSentinel);
  Error twice = Error::Wrap("service", once);
  EXPECT_EQ(twice.message(), "service: install: administrator rights are required");
  EXPECT_TRUE(twice.Is(kSentinel));
  EXPECT_TRUE(twice.Is(once));
  EXPECT_FALSE(once.Is(twice));
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(*twice.cause(), once);
  EXPECT_EQ(kSentinel.cause(), nullptr);
}

TEST(Error, ExpectedCarriesFailure) {
  auto f = [](bool ok) -> Expected<int> {
    if (!ok) return Fail(kSentinel);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_TRUE(f(false).error().Is(kSentinel));
}

TEST(Context, ChildFollowsParentButNotBack) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());
  // Made after the grandchild was cancelled, to show that the child still passes a later cancel of
  // the root on to new children.
  Context other = child.WithCancel();
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.token().stop_requested());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  // Nobody has cancelled yet, so the wait must run out and return false.
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(1)));
  // The lambda holds a copy of ctx, which shares its state, so cancelling the copy wakes the
  // original. The jthread joins when the test ends.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  // The 30 seconds are only an upper bound; the cancel should end the wait after about 20 ms.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  ctx.Wait();  // already cancelled: returns at once
}

TEST(Ids, ShapeAndUniqueness) {
  std::set<std::string> seen;
  const std::regex shape("t[0-9a-f]{12}");
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewID('t');
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // Six random bytes give 2^48 possible ids, so a repeat among 1000 is too unlikely to make this
  // check flaky.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Log, LevelNames) {
  EXPECT_EQ(LogLevelName(LogLevel::kError), "error");
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "warn");
  EXPECT_EQ(LogLevelName(LogLevel::kInfo), "info");
}

}  // namespace
}  // namespace tarnd

#include "base/quote.h"

namespace tarnd {
namespace {

// The NUL case passes its length because a plain literal would end at the first byte. In
// "\xff\xc3" the first byte can never start a sequence and the second lacks its continuation byte,
// so both come out as \x escapes.
TEST(Quote, EscapesWhatCannotBeShownOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"bogus", R"("bogus")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t\r", R"("line\nnext\t\r")"},
      {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\x7f", R"("\x7f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnd

#include "base/text.h"

namespace tarnd {
namespace {

TEST(Text, TrimAndLowerTouchOnlyAscii) {
  EXPECT_EQ(Trim(" \t\r\n\v\f x y \f\v\n\r\t "), "x y");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not blank
  // The accented capital is the two bytes c3 89; both lie outside ASCII and must come back
  // unchanged.
  EXPECT_EQ(Lower("Mixed CASE 42 \xc3\x89t\xc3\xa9"), "mixed case 42 \xc3\x89t\xc3\xa9");
}

}  // namespace
}  // namespace tarnd

#include "base/ip_addr.h"

namespace tarnd {
namespace {

TEST(IpAddr, ParseAndCanonicalText) {
  struct Case {
    std::string in, want;  // want "" means rejected
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"10.0.0.1%eth0", ""},
      {"fe80::1%", ""},
      {"300.1.1.1", ""},
      {"[::1]", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::Parse(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(a.has_value()) << c.in;
    } else {
      // Ends the whole test on failure, since the next line reads through the optional; later rows
      // are then not tried.
      ASSERT_TRUE(a.has_value()) << c.in;
      EXPECT_EQ(a->ToString(), c.want);
    }
  }
}

TEST(IpAddr, UnmapZonesAndClasses) {
  auto mapped = *IpAddr::Parse("::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.is4in6());
  EXPECT_TRUE(mapped.IsLoopback());
  EXPECT_EQ(mapped.Unmap(), *IpAddr::Parse("127.0.0.1"));
  // The bytes 127, 0, 0, 1 read with the first as the highest give 0x7f000001.
  EXPECT_EQ(mapped.Unmap().v4_uint(), 0x7f000001u);
  auto zoned = *IpAddr::Parse("fe80::1%eth0");
  EXPECT_NE(zoned, *IpAddr::Parse("fe80::1"));
  EXPECT_EQ(zoned.WithoutZone(), *IpAddr::Parse("fe80::1"));
  EXPECT_TRUE(zoned.IsLinkLocalUnicast());
  EXPECT_TRUE(IpAddr::Parse("::")->IsUnspecified());
  EXPECT_TRUE(IpAddr::Parse("ff02::1")->IsMulticast());
  EXPECT_FALSE(IpAddr().valid());
  EXPECT_EQ(IpAddr().ToString(), "");
  EXPECT_LT(*IpAddr::Parse("10.0.0.1"), *IpAddr::Parse("10.0.0.2"));
  EXPECT_EQ(std::hash<IpAddr>{}(*IpAddr::Parse("10.0.0.1")),
            std::hash<IpAddr>{}(*IpAddr::Parse("10.0.0.1")));
}

}  // namespace
}  // namespace tarnd

#include <sys/resource.h>

#include "base/resources.h"

namespace tarnd {
namespace {

TEST(Resources, OpenFileLimitRisesToTheHardLimit) {
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  // Lowers only the soft limit, so there is room to raise it and the hard limit stays reachable
  // without extra rights. If the hard limit is 512 or less, the soft limit already equals it and
  // nothing is left to raise.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const uint64_t got = RaiseOpenFileLimit();
  struct rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(got, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
  // The limit belongs to the whole process, so later tests would inherit a changed one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace tarnd
