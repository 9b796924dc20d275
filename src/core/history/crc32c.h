// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial and final
// inversion): the checksum of every record frame.
//
// Crc32c() uses the SSE4.2 crc32 instruction when the running CPU has it
// (decided once, at first use) and a table otherwise; both give the same
// value. Thread-safe; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnd::core {

// The checksum of `data`.
uint32_t Crc32c(std::span<const uint8_t> data);

// Continues a checksum: Crc32cExtend(Crc32c(a), b) == Crc32c(a + b).
uint32_t Crc32cExtend(uint32_t crc, std::span<const uint8_t> data);

namespace crc32c_internal {
// The two implementations, exposed so tests can check both on any CPU.
uint32_t ExtendPortable(uint32_t crc, const uint8_t* data, size_t n);
// Only call when HasHardware() is true.
uint32_t ExtendHardware(uint32_t crc, const uint8_t* data, size_t n);
bool HasHardware();
}  // namespace crc32c_internal

}  // namespace tarnd::core
