// expandCargo: the payload bytes of a probe from the configuration's cargo
// pattern. Escapes: \SAMPLENUM (round number), \SEQNUM (probe tag),
// \HOPNUM (TTL) in decimal; \xHH a byte; \D, \DD, \DDD a decimal byte (255
// when larger); \\ \n \r \t; any other backslash is kept as it is.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnd::core {

std::vector<uint8_t> expandCargo(std::string_view pattern, uint64_t sample, uint64_t seq, int hop);

inline constexpr uint64_t kFnv1a64Offset = 14695981039346656037ull;

// 64-bit FNV-1a of `bytes`; with `h`, continued from the hash of the bytes
// before them.
uint64_t fnv1a64(std::string_view bytes, uint64_t h = kFnv1a64Offset);

}  // namespace tarnd::core
