// The challenge-response proofs of socket authentication.
//
// Both sides know the service token. The client sends a random nonce; the
// server answers with its own nonce and a proof that it knows the token; the
// client then proves the same for both nonces and its process id, so a proof
// cannot be replayed on another challenge nor relayed by another process.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnd::rpc {

// HMAC-SHA256 of `message` keyed with the bytes of `key`, as 64 lower-case
// hexadecimal digits.
std::string Mac(std::string_view key, std::string_view message);

// The proof the server returns from "auth.challenge".
std::string ServerProof(std::string_view token, std::string_view client_nonce,
                        std::string_view server_nonce);

// The proof a client with process id `pid` sends with "auth".
std::string ClientProof(std::string_view token, std::string_view client_nonce,
                        std::string_view server_nonce, long long pid);

// A fresh server nonce: 32 random bytes as 64 lower-case hex digits. A
// failing random source ends the process: nothing sound can follow.
std::string NewNonce();

// A client nonce is 32 to 128 characters of hexadecimal, an even number.
bool ValidNonce(std::string_view nonce);

// Equality whose time depends only on the lengths, never on the content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnd::rpc
