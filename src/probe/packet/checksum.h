// The Internet checksum (RFC 1071) and the arithmetic built on it.
//
// Pure functions over caller-owned bytes; thread-safe. Sums are one's
// complement sums of big-endian 16-bit words, where an odd last byte counts
// as the high byte of a word whose low byte is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ip_addr.h"

namespace tarnd::probe {

// The unfolded sum of `b`'s 16-bit words added to `sum`. Carries are kept in
// the upper bits; fold with FoldSum. Exact for any buffer below 2^47 bytes.
uint64_t SumWords(std::span<const uint8_t> b, uint64_t sum = 0);

// Folds carries into the low 16 bits until the sum fits 16 bits.
uint16_t FoldSum(uint64_t sum);

// The Internet checksum of `b`: the complement of its folded sum. A region
// that carries a correct checksum yields 0.
uint16_t Checksum(std::span<const uint8_t> b);

// The unfolded sum of the TCP/UDP/ICMPv6 pseudo-header. When both addresses
// are IPv4 it is the IPv4 pseudo-header; otherwise both are taken in their
// 16-byte form (IPv4 as IPv4-mapped, an invalid address as all zeros).
// `length` is the upper-layer length in bytes.
uint32_t PseudoHeaderSum(const IpAddr& src, const IpAddr& dst, uint8_t proto, uint32_t length);

// Rewrites the 16-bit word at byte `at` of `packet` so that the folded sum of
// `start` plus every word of `packet` equals `want` (one's complement), so
// the packet's checksum over the same data is ~want whatever else it holds.
// That word is zeroed before summing. Requires `at` even (a word boundary of
// the summed data) and at + 2 <= packet.size().
void compensate(std::span<uint8_t> packet, size_t at, uint32_t start, uint16_t want);

}  // namespace tarnd::probe
