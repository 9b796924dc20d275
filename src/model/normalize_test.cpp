/*
 * Pins down the defaults and limits of the model's plain data types: configurations, targets,
 * settings, the built-in summary and two small helpers. Normalising changes an object in place, so
 * the tests build a value, run the function and compare the result with literal numbers. Changing
 * a default or a limit in the model means changing it here as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/config.h"
#include "model/hop.h"
#include "model/settings.h"
#include "model/summary.h"
#include "model/target.h"

namespace tarnd::model {
namespace {

TEST(NormalizeConfigTest, AppliesTheRulesFieldByField) {
  struct Case {
    const char* name;
    Config in;
    // Applied to a copy of `in`, so a row names only the fields that should change, and the rest
    // are checked to be unchanged.
    std::function<void(Config&)> want;  // changes from the input
  };
  // The default configuration under another ID, so a row starts from values that need no
  // correction.
  auto base = [] {
    Config c = DefaultConfig();
    c.ID = "c1";
    return c;
  };
  auto with = [&](std::function<void(Config&)> f) {
    Config c = base();
    f(c);
    return c;
  };
  // Zero or negative numbers mostly fall back to the default, while others are moved to the
  // nearest limit: timeout 0 gives 3000, but 50 gives 100 and 90000 gives 60000. A negative send
  // delay becomes 0, which is both. The fallback port depends on the protocol, 443 for tcp and
  // 33434 for udp and icmp. PortEnd is corrected for udp but left at 1 for icmp. The name is cut
  // to 20 characters, which are 21 bytes because the first one takes two.
  const Case cases[] = {
      {"defaults stay", base(), [](Config&) {}},
      {"upper-case protocol", with([](Config& c) { c.Protocol = "ICMP"; }),
       [](Config& c) { c.Protocol = "icmp"; }},
      {"unknown protocol", with([](Config& c) { c.Protocol = "sctp"; }),
       [](Config& c) { c.Protocol = "icmp"; }},
      {"tcp port 0", with([](Config& c) { c.Protocol = "tcp", c.Port = 0; }),
       [](Config& c) { c.Protocol = "tcp", c.Port = 443; }},
      {"udp port 0 and portEnd below", with([](Config& c) { c.Protocol = "udp", c.Port = 0, c.PortEnd = 10; }),
       [](Config& c) { c.Protocol = "udp", c.Port = 33434, c.PortEnd = 33500; }},
      {"udp portEnd capped", with([](Config& c) { c.Protocol = "udp", c.Port = 65500, c.PortEnd = 70000; }),
       [](Config& c) { c.Protocol = "udp", c.Port = 65500, c.PortEnd = 65535; }},
      {"icmp portEnd untouched", with([](Config& c) { c.Port = 70000, c.PortEnd = 1; }),
       [](Config& c) { c.Port = 33434, c.PortEnd = 1; }},
      {"maxHops 200", with([](Config& c) { c.MaxHops = 200; }), [](Config& c) { c.MaxHops = 64; }},
      {"maxHops 0", with([](Config& c) { c.MaxHops = 0; }), [](Config& c) { c.MaxHops = 30; }},
      {"timeout 50", with([](Config& c) { c.TimeoutMs = 50; }), [](Config& c) { c.TimeoutMs = 100; }},
      {"timeout 0", with([](Config& c) { c.TimeoutMs = 0; }), [](Config& c) { c.TimeoutMs = 3000; }},
      {"timeout huge", with([](Config& c) { c.TimeoutMs = 90000; }), [](Config& c) { c.TimeoutMs = 60000; }},
      {"size 20", with([](Config& c) { c.Size = 20; }), [](Config& c) { c.Size = 28; }},
      {"size -1", with([](Config& c) { c.Size = -1; }), [](Config& c) { c.Size = 56; }},
      {"size huge", with([](Config& c) { c.Size = 70000; }), [](Config& c) { c.Size = 65000; }},
      {"send delay", with([](Config& c) { c.SendDelayMs = -5; }), [](Config& c) { c.SendDelayMs = 0; }},
      {"send delay big", with([](Config& c) { c.SendDelayMs = 5000; }), [](Config& c) { c.SendDelayMs = 1000; }},
      {"warn/crit/scale", with([](Config& c) { c.WarnMs = 0, c.CritMs = -1, c.LossScale = -3; }),
       [](Config& c) { c.WarnMs = 200, c.CritMs = 500, c.LossScale = 30; }},
      {"25-character name", with([](Config& c) { c.Name = "\xc3\xa9" "bcdefghijklmnopqrstuvwxyz"; }),
       [](Config& c) { c.Name = "\xc3\xa9" "bcdefghijklmnopqrst"; }},
  };
  for (const Case& c : cases) {
    // Both copies start from the same input; one goes through the code and the other through the
    // row's expected changes.
    Config got = c.in;
    NormalizeConfig(got);
    Config want = c.in;
    c.want(want);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(NormalizeConfigTest, DefaultConfigIsTheBuiltInOne) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.ID, "default");
  EXPECT_EQ(c.Name, "Default Settings");
  EXPECT_EQ(c.Protocol, "icmp");
  EXPECT_EQ(c.Port, 33434);
  EXPECT_EQ(c.PortEnd, 33500);
  EXPECT_EQ(c.TimeoutMs, 3000);
  EXPECT_EQ(c.SendDelayMs, 0);
  EXPECT_EQ(c.Size, 56);
  EXPECT_EQ(c.MaxHops, 30);
  EXPECT_EQ(c.WarnMs, 200);
  EXPECT_EQ(c.CritMs, 500);
  EXPECT_EQ(c.LossScale, 30);
  EXPECT_FALSE(c.Paris || c.DF || c.ExpireHops);
  EXPECT_TRUE(c.Cargo.empty() && c.Interface.empty() && c.Description.empty());
  // The defaults must lie within their own limits, so normalising them changes nothing.
  Config again = c;
  NormalizeConfig(again);
  EXPECT_EQ(again, c);
}

TEST(CutToCharsTest, CountsCharactersNotBytes) {
  EXPECT_EQ(CutToChars("abc", 20), "abc");
  // Three euro signs take nine bytes; two characters are six bytes, so a cut by bytes would show.
  EXPECT_EQ(CutToChars("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2), "\xe2\x82\xac\xe2\x82\xac");
  // When the text is cut, the invalid byte counts as one character and comes out as U+FFFD.
  EXPECT_EQ(CutToChars("a\xff" "bc", 2), "a\xef\xbf\xbd");
  EXPECT_EQ(CutToChars("a\xff", 2), "a\xff");  // not cut: kept as it is
}

TEST(TargetDefaultsTest, IntervalKeepAndConfiguration) {
  struct Case {
    int64_t interval;
    const char* keep;
    int64_t want_interval;
    const char* want_keep;
  };
  // An interval of 0 or less gives 2500; others are held between 100 and 86'400'000 ms, which is
  // one day. Only the exact spelling "discard" survives: "Discard", an empty text and unknown
  // words become "keep".
  const Case cases[] = {
      {0, "", 2500, "keep"},          {50, "keep", 100, "keep"},
      {-7, "discard", 2500, "discard"}, {100'000'000, "Discard", 86'400'000, "keep"},
      {3000, "other", 3000, "keep"},
  };
  for (const Case& c : cases) {
    Target t;
    t.IntervalMs = c.interval;
    t.Keep = c.keep;
    ApplyTargetDefaults(t);
    EXPECT_EQ(t.IntervalMs, c.want_interval) << c.interval;
    EXPECT_EQ(t.Keep, c.want_keep) << c.keep;
    // The rows set no ConfigID, so the fallback is expected here; the target below shows that a
    // given one is kept.
    EXPECT_EQ(t.ConfigID, "default");
  }
  Target t;
  t.ConfigID = "c1";
  ApplyTargetDefaults(t);
  EXPECT_EQ(t.ConfigID, "c1");
}

TEST(CleanTTLsTest, KeepsUniqueHopsInRangeAscending) {
  // 0 and 70 are out of range, the second 5 is a duplicate, and the rest is sorted.
  EXPECT_EQ(CleanTTLs({5, 0, 3, 5, 70}), (std::vector<int64_t>{3, 5}));
  // Both limits, 1 and 64, are included, and their neighbours -1 and 65 are not.
  EXPECT_EQ(CleanTTLs({64, 1, -1, 65}), (std::vector<int64_t>{1, 64}));
  EXPECT_TRUE(CleanTTLs({}).empty());
}

TEST(SettingsTest, DefaultsAndNormalisation) {
  Settings d = DefaultSettings();
  EXPECT_EQ(d.Smtp.Port, 587);
  EXPECT_TRUE(d.Smtp.StartTLS);
  EXPECT_FALSE(d.Smtp.TLS);
  EXPECT_FALSE(d.AllowLaunch || d.ASNLookup || d.Metrics || d.Redact);
  EXPECT_TRUE(d.ReverseDNS && d.ShareHops);
  EXPECT_EQ(d.KeepRawDays, 14);
  EXPECT_EQ(d.KeepDays, 90);
  EXPECT_EQ(d.MaxPPS, 200);
  EXPECT_EQ(d.MetricsPort, 9649);

  // KeepRawDays is invalid and returns to 14. MaxPPS 500 stays, which shows that 200 is a default
  // and not an upper limit. KeepDays and MetricsPort are not set here and must still end up at
  // their defaults.
  Settings s;
  s.KeepRawDays = -1;
  s.MaxPPS = 500;
  NormalizeSettings(s);
  EXPECT_EQ(s.KeepRawDays, 14);
  EXPECT_EQ(s.KeepDays, 90);
  EXPECT_EQ(s.MaxPPS, 500);
  EXPECT_EQ(s.MetricsPort, 9649);
}

TEST(SummaryTest, TheBuiltInSummaryShowsEveryTarget) {
  Summary s = AllSummary();
  EXPECT_EQ(s.ID, "all");
  EXPECT_EQ(s.Name, "All Targets");
  EXPECT_TRUE(s.All);
}

TEST(RoundHalfAwayTest, RoundsHalfAwayFromZero) {
  struct Case {
    double in;
    int decimals;
    double want;
  };
  // 2.5, 0.125 and 0.0625 are exact in binary, so they are true ties and must move away from zero
  // on either side. 4.38499 guards against rounding in two steps, which would go through 4.385 to
  // 4.39.
  const Case cases[] = {
      {2.5, 0, 3},     {-2.5, 0, -3},     {0.125, 2, 0.13},  {-0.125, 2, -0.13},
      {0.0625, 3, 0.063}, {12.3456, 3, 12.346}, {4.38499, 2, 4.38}, {0, 2, 0},
  };
  // An exact comparison, so the result must be the very double that the expected literal denotes.
  for (const Case& c : cases) EXPECT_EQ(RoundHalfAway(c.in, c.decimals), c.want) << c.in;
}

}  // namespace
}  // namespace tarnd::model
