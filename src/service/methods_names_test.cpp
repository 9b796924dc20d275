// What the app sees of names from DNS: "hops.resolve" over the real RPC
// server, with a resolver that answers AS records laden with formatting
// characters and beyond the bounds of real answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service_test_util.h"

namespace tarnd::service {
namespace {

class NameMethodsTest : public MethodsFixture {};

// True when `text` holds a bidirectional formatting character, the byte
// order mark or a control character, as UTF-8.
bool HasHiddenCharacters(const std::string& text) {
  for (const char* c : {"\u202E", "\u202A", "\u2066", "\u2069", "\u200F", "\u200E", "\uFEFF",
                        "\u061C", "\u0085"}) {
    if (text.find(c) != std::string::npos) return true;
  }
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

TEST_F(NameMethodsTest, ASTextsReachTheAppClean) {
  resolver->SetTXT("7.100.51.198.origin.asn.cymru.com",
                   {"64500 | \u202E198.51.100.0/24\x1b | ZZ | arin | 2001-01-01"});
  resolver->SetTXT("7.100.51.198.peer.asn.cymru.com", {"64501 64502 | 198.51.100.0/24 | ZZ"});
  resolver->SetTXT("AS64500.asn.cymru.com",
                   {"64500 | ZZ | arin | 2001-01-01 | "
                    "\uFEFFEVIL\u202E-TEN\u2066 Net\u2069\u200F\x07, ZZ"});
  // An answer beyond what real ones hold gives no AS data at all.
  resolver->SetTXT("8.100.51.198.origin.asn.cymru.com",
                   {"64510 | " + std::string(30'000, 'p') + " | ZZ | arin | 2001-01-01"});
  EXPECT_EQ(Result("settings.set", {{"asnLookup", true}}).value("asnLookup", false), true);

  Json hop = Result("hops.resolve", {{"ip", "198.51.100.7"}});
  EXPECT_EQ(hop.value("asn", 0), 64500);
  EXPECT_EQ(hop.value("asName", ""), "EVIL-TEN Net, ZZ");
  EXPECT_EQ(hop.value("prefix", ""), "198.51.100.0/24");
  EXPECT_EQ(hop.value("country", ""), "ZZ");
  EXPECT_EQ(hop["peers"], Json::array({64501, 64502}));
  EXPECT_FALSE(HasHiddenCharacters(hop.dump(-1, ' ', false))) << hop.dump();

  Json big = Result("hops.resolve", {{"ip", "198.51.100.8"}});
  EXPECT_EQ(big, (Json{{"ip", "198.51.100.8"}, {"scope", "public"}}));
}

}  // namespace
}  // namespace tarnd::service
