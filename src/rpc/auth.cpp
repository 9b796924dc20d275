/*
 * Builds and compares the keyed hashes of a token handshake. Mac is the base: ServerProof and
 * ClientProof each format a labelled message and key it with the token, while NewNonce and
 * ValidNonce make and check the nonces that go into it. Nothing is kept between calls.
 */
#include "rpc/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tarnd::rpc {
namespace {

// The labels differ so that a server proof cannot pass as a client proof over the same nonces.
constexpr std::string_view kServerLabel = "vx-rpc/1 server\n";
constexpr std::string_view kClientLabel = "vx-rpc/1 client\n";
constexpr size_t kNonceBytes = 32;
// Counted in hex digits, unlike kNonceBytes: 32 digits carry 16 bytes, and the 64 digits of
// NewNonce fall inside the range.
constexpr size_t kMinNonceDigits = 32;
constexpr size_t kMaxNonceDigits = 128;

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string Mac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is still a valid key; HMAC wants a non-null pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const auto* m = reinterpret_cast<const unsigned char*>(message.empty() ? "" : message.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), out, &len) ==
      nullptr) {
    std::fputs("rpc: HMAC-SHA256 is not available\n", stderr);
    std::abort();
  }
  return Hex(out, len);
}

std::string ServerProof(std::string_view token, std::string_view client_nonce,
                        std::string_view server_nonce) {
  // The newline keeps the two variable-length nonces apart; without it, moving digits from one to
  // the other would give the same message and so the same proof.
  return Mac(token, fmt::format("{}{}\n{}", kServerLabel, client_nonce, server_nonce));
}

std::string ClientProof(std::string_view token, std::string_view client_nonce,
                        std::string_view server_nonce, long long pid) {
  return Mac(token, fmt::format("{}{}\n{}\n{}", kClientLabel, client_nonce, server_nonce, pid));
}

std::string NewNonce() {
  unsigned char bytes[kNonceBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("rpc: the system's random source failed\n", stderr);
    std::abort();
  }
  return Hex(bytes, sizeof bytes);
}

// Both letter cases pass and nothing is normalised. The proofs hash the nonce as text, so both
// sides must use the same spelling.
bool ValidNonce(std::string_view nonce) {
  if (nonce.size() < kMinNonceDigits || nonce.size() > kMaxNonceDigits) return false;
  if (nonce.size() % 2 != 0) return false;
  for (char c : nonce) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnd::rpc
