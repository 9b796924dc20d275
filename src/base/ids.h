// Identifiers made by the engine: one letter followed by 12 lower-case
// hexadecimal digits drawn from 6 bytes of the system's cryptographic random
// source ("t" targets, "c" configurations, "a" alerts, "s" summaries,
// "m" comments). Thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tarnd {

// A fresh identifier such as "t3fa9c01d22be".
std::string NewID(char prefix);

// Fills `out` from the cryptographic random source (getrandom). Aborts the
// process if the kernel cannot supply randomness, which only happens on a
// broken system: identifiers and tokens must never be predictable.
void CryptoRandom(std::span<std::byte> out);

}  // namespace tarnd
