#include <gtest/gtest.h>

#include "core/alerts/definition.h"
#include "core/alerts/ip_mask.h"

namespace tarnd::core {
namespace {

using model::Action;
using model::Alert;

TEST(ParseIPMask, Forms) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* want;  // "" = refused
  };
  const Case cases[] = {
      {"10.1.2.3", "", "10.1.2.3/32"},
      {" 10.1.2.3 255.255.0.0 ", "", "10.1.0.0/16"},   // two words
      {"10.1.2.3", "/24", "10.1.2.0/24"},              // leading "/"
      {"", "/24", ""},                                  // a length alone is no prefix
      {"10.1.2.3", "255.255.255.0", "10.1.2.0/24"},     // dotted netmask
      {"10.1.2.3", "255.0.255.0", ""},                  // non-contiguous
      {"10.1.2.3", "33", ""},                           // wider than IPv4
      {"2001:db8::1", "ffff:ffff::", ""},               // netmask on IPv6
      {"2001:db8::1", "255.255.0.0", ""},
      {"2001:db8:1:2::77", "/48", "2001:db8:1::/48"},  // host bits cleared
      {"", "192.0.2.77/25", "192.0.2.0/25"},
      {"192.0.2.77/25", "ignored", "192.0.2.0/25"},
      {"", "192.0.2.9", "192.0.2.9/32"},
      {"10.0.0.1 255.0.0.0 extra", "", ""},
      {"10.0.0.1", "0", "0.0.0.0/0"},
      {"10.0.0.1", "-1", ""},
      {"not-an-address", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<ipPrefix> p = parseIPMask(c.ip, c.mask);
    EXPECT_EQ(p ? p->text() : "", c.want) << "'" << c.ip << "' '" << c.mask << "'";
  }
}

TEST(ParseIPMask, MaskBitsAndSameMasked) {
  EXPECT_EQ(maskBits(""), -1);
  EXPECT_EQ(maskBits("/24"), 24);
  EXPECT_EQ(maskBits(" 255.255.255.0 "), 24);
  EXPECT_EQ(maskBits("255.0.255.0"), -1);
  EXPECT_EQ(maskBits("abc"), -1);
  const IpAddr a = *IpAddr::Parse("10.0.1.1"), b = *IpAddr::Parse("10.0.1.200");
  EXPECT_TRUE(sameMasked(a, b, 24));
  // The two addresses share their first 24 bits; bit 25 is 0 in the last byte 1 and 1 in 200, as
  // 200 is above 127.
  EXPECT_FALSE(sameMasked(a, b, 25));
  // -1 is what maskBits gives for a missing or bad mask, and then the whole address has to match.
  EXPECT_FALSE(sameMasked(a, b, -1));
  EXPECT_TRUE(sameMasked(a, a, -1));
  EXPECT_FALSE(sameMasked(a, *IpAddr::Parse("::1"), 0));
  EXPECT_FALSE(sameMasked(a, b, 200));  // bits beyond the width compare the whole address
  EXPECT_TRUE(sameMasked(a, a, 200));
}

Alert Named(std::string condition) {
  Alert a;
  a.Name = " Slow ";
  a.Condition = std::move(condition);
  return a;
}

TEST(ValidateAlert, DefaultsAndLimits) {
  Alert mos = Named("mos");
  ASSERT_TRUE(validateAlert(mos));
  EXPECT_EQ(mos.Name, "Slow");
  EXPECT_EQ(mos.Seconds, 600);
  EXPECT_EQ(mos.Value, 4);
  EXPECT_EQ(mos.MinSamples, 5);

  Alert q = Named("quality");
  ASSERT_TRUE(validateAlert(q));
  EXPECT_EQ(q.Profile, "voip");
  EXPECT_EQ(q.Level, "fair");

  Alert lc = Named("latency-count");
  ASSERT_TRUE(validateAlert(lc));
  EXPECT_EQ(lc.Samples, 100);
  EXPECT_EQ(lc.Count, 20);
  EXPECT_EQ(lc.OverMs, 9999);

  struct Case {
    std::function<void(Alert&)> set;
    const char* condition;
    const char* error;  // "" = accepted
  };
  const Case cases[] = {
      {[](Alert& a) { a.Seconds = 7200; }, "latency-time", ""},
      {[](Alert& a) { a.Seconds = 7201; }, "latency-time",
       "latency-time alerts measure at most the last 2 h (got 2 h)"},
      {[](Alert& a) { a.Seconds = 10000; }, "jitter",
       "jitter alerts measure at most the last 2 h (got 2 h 46 min)"},
      {[](Alert& a) { a.Name = "  "; }, "mos", "an alert needs a name"},
      {[](Alert&) {}, "latency", "unknown condition \"latency\""},
      {[](Alert& a) { a.TriggerSec = -1; }, "mos", "triggerSec cannot be negative (got -1)"},
      {[](Alert& a) { a.ClearSec = -5; }, "unreachable", "clearSec cannot be negative (got -5)"},
      {[](Alert& a) { a.Seconds = -5; }, "unreachable", "seconds cannot be negative (got -5)"},
      {[](Alert& a) { a.Samples = 20000; }, "latency-count", ""},
      {[](Alert& a) { a.Samples = int64_t{1} << 62; }, "latency-count",
       "latency-count alerts look at 1 to 20,000 rounds (got 4611686018427387904)"},
      {[](Alert& a) { a.Profile = "VOIP"; }, "quality", ""},
      {[](Alert& a) { a.Profile = "gaming-ultra"; }, "quality", ""},  // rated as "voip"
      {[](Alert& a) { a.Profile = "gaming-ultra"; a.Seconds = 7201; }, "quality",
       "quality alerts measure at most the last 2 h (got 2 h)"},
      {[](Alert& a) { a.Start = "9:00"; }, "timer", ""},
      {[](Alert& a) { a.Start = "2026-01-02T09:00:00+01:00"; }, "timer", ""},
      {[](Alert& a) { a.Start = "9 am"; }, "timer",
       "invalid timer start \"9 am\" (use HH:MM or an RFC 3339 time)"},
      {[](Alert& a) { a.IP = "10.0.0.0"; a.Mask = "/8"; }, "ip-in-route", ""},
      {[](Alert&) {}, "ip-in-route", "ip-in-route needs an address (and an optional mask)"},
      {[](Alert& a) { a.Mask = "any"; }, "mos", ""},
      {[](Alert& a) { a.Mask = "10.0.0.0/8"; }, "jitter", ""},
      {[](Alert& a) { a.Mask = "10.0.0.0/40"; }, "jitter", "invalid hop mask \"10.0.0.0/40\""},
      {[](Alert& a) { a.Mask = "whatever"; }, "route-changed", ""},
      {[](Alert& a) { a.Quiet = "22:00-07:00"; }, "mos", ""},
      {[](Alert& a) { a.Quiet = "22-07"; }, "mos", "invalid quiet hours \"22-07\" (use 22:00-07:00)"},
  };
  for (const Case& c : cases) {
    Alert a = Named(c.condition);
    c.set(a);
    Expected<void> r = validateAlert(a);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.condition;
  }
}

TEST(ValidateAlert, Actions) {
  struct Case {
    Action act;
    const char* error;
  };
  // The two webhook rows differ only in the case of the scheme, and the upper-case one is refused.
  const Case cases[] = {
      {{.Type = "beep"}, "unknown action \"beep\""},
      {{.Type = "sound", .When = "sometimes"}, "unknown trigger \"sometimes\""},
      {{.Type = "log"}, "the log action needs a file"},
      {{.Type = "email", .To = "  "}, "the email action needs recipients"},
      {{.Type = "launch"}, "the launch action needs a command"},
      {{.Type = "report"}, "the report action needs a folder"},
      {{.Type = "summary"}, "the summary action needs a summary"},
      {{.Type = "webhook", .URL = "HTTPS://example.net/hook"}, "the webhook action needs an http(s) URL"},
      {{.Type = "webhook", .URL = "https://example.net/hook"}, ""},
  };
  for (const Case& c : cases) {
    // The table is const and validateAction writes to its argument, so it works on a copy; an
    // accepted action without a trigger then comes back with "start".
    Action act = c.act;
    Expected<void> r = validateAction(act);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.act.Type;
    if (r) EXPECT_EQ(act.When, "start");
  }
}

TEST(MaskAlert, SecretsAndSensitiveHeaders) {
  Alert a = Named("mos");
  Action hook{.Type = "webhook", .URL = "https://h.example/x", .Secret = "s1"};
  // Header names in mixed case still count as sensitive: X-Api-KEY and X-Token-Id are masked,
  // while Accept stays readable.
  hook.Headers = {{"X-Api-KEY", "k"}, {"Accept", "json"}, {"Cookie", ""}, {"X-Token-Id", "t"}};
  a.Actions = std::vector<Action>{hook};
  Alert m = maskAlert(a);
  const Action& got = (*m.Actions)[0];
  EXPECT_EQ(got.Secret, "********");
  EXPECT_EQ(got.Headers.at("X-Api-KEY"), "********");
  EXPECT_EQ(got.Headers.at("X-Token-Id"), "********");
  EXPECT_EQ(got.Headers.at("Accept"), "json");
  EXPECT_EQ(got.Headers.at("Cookie"), "");  // nothing to hide
  EXPECT_EQ((*a.Actions)[0].Secret, "s1");  // the original is untouched

  // Back from the app unchanged: everything restored.
  EXPECT_EQ(unmaskAlert(m, &a), a);
  // A changed URL has no counterpart: the masked values become empty.
  Alert moved = m;
  (*moved.Actions)[0].URL = "https://other.example/x";
  // The stored action is looked up by URL, so a masked secret does not follow its webhook to a new
  // one.
  Alert lost = unmaskAlert(moved, &a);
  EXPECT_EQ((*lost.Actions)[0].Secret, "");
  EXPECT_EQ((*lost.Actions)[0].Headers.at("X-Api-KEY"), "");
  // A value typed anew is kept.
  (*moved.Actions)[0].Secret = "fresh";
  EXPECT_EQ((*unmaskAlert(moved, &a).Actions)[0].Secret, "fresh");
}

TEST(MaskAlert, TwoWebhooksToOneURLKeepTheirOwnSecrets) {
  Alert a = Named("mos");
  a.Actions = std::vector<Action>{
      {.Type = "webhook", .When = "start", .URL = "https://h.example/x", .Secret = "first"},
      {.Type = "webhook", .When = "end", .URL = "https://h.example/x", .Secret = "second"},
      {.Type = "webhook", .When = "end", .URL = "https://h.example/x", .Secret = "third"}};
  // The three share one URL and the last two share a trigger as well, so the match must also go by
  // order among equal URLs.
  EXPECT_EQ(unmaskAlert(maskAlert(a), &a), a);
  // Reordered actions find their own counterparts by URL.
  a.Actions->push_back({.Type = "webhook", .URL = "https://other.example/y", .Secret = "fourth"});
  Alert edited = maskAlert(a);
  // After the swap the order is first, second, fourth, third. The masked secrets look alike, so
  // the URL has to lead the entries at indexes 2 and 3 back to their own values.
  std::swap((*edited.Actions)[2], (*edited.Actions)[3]);
  Alert got = unmaskAlert(edited, &a);
  EXPECT_EQ((*got.Actions)[2].Secret, "fourth");
  EXPECT_EQ((*got.Actions)[3].Secret, "third");
  // No stored alert: masked values are cleared.
  EXPECT_EQ((*unmaskAlert(maskAlert(a), nullptr).Actions)[0].Secret, "");
}

}  // namespace
}  // namespace tarnd::core
