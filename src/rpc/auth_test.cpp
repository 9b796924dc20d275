/*
 * Checks the proofs against a published HMAC vector and hand-built messages, then tries nonce
 * checking and comparison at their limits.
 */
#include "rpc/auth.h"

#include <gtest/gtest.h>

namespace tarnd::rpc {
namespace {

TEST(Auth, MacIsHmacSha256InLowerHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Auth, ProofsBindTokenNoncesAndPid) {
  const std::string nc(32, 'a'), ns(64, 'b');
  const std::string p = ClientProof("tok", nc, ns, 42);
  // Spelling the message out pins the label, the separators and the decimal pid, so a change of
  // format that would break a peer fails here.
  EXPECT_EQ(p, Mac("tok", "vx-rpc/1 client\n" + nc + "\n" + ns + "\n42"));
  EXPECT_EQ(ServerProof("tok", nc, ns), Mac("tok", "vx-rpc/1 server\n" + nc + "\n" + ns));
  EXPECT_NE(p, ClientProof("tok", nc, ns, 43));
  EXPECT_NE(p, ClientProof("tok2", nc, ns, 42));
  EXPECT_NE(p, ClientProof("tok", nc, std::string(64, 'c'), 42));
}

TEST(Auth, NonceValidity) {
  // 33 digits are in range but odd, 130 are even but too long, and the string ending in g has a
  // valid length of 32, so each is refused by a different check.
  struct {
    std::string nonce;
    bool valid;
  } cases[] = {
      {std::string(32, 'a'), true},   {std::string(128, 'F'), true},
      {std::string(31, 'a'), false},  {std::string(33, 'a'), false},
      {std::string(130, 'a'), false}, {std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidNonce(c.nonce), c.valid) << c.nonce;
  std::string n = NewNonce();
  EXPECT_EQ(n.size(), 64u);
  EXPECT_TRUE(ValidNonce(n));
  EXPECT_NE(n, NewNonce());
}

TEST(Auth, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace tarnd::rpc
