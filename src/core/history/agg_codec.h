// The compact byte form of an aggRecord inside a rollups frame. The level is
// not checked when decoding: readers filter by level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/history/agg.h"

namespace tarnd::core {

inline constexpr size_t kMaxAggHops = 512;

void encodeAgg(std::vector<uint8_t>& dst, const aggRecord& rec);

// Fails with kErrCorruptRecord on an empty or truncated payload or more than
// kMaxAggHops hops.
[[nodiscard]] Expected<aggRecord> decodeAgg(std::span<const uint8_t> payload);
// The start of the record in `payload` without decoding the rest; nullopt
// when even that is unreadable. The record may still fail to decode.
std::optional<int64_t> peekAggStart(std::span<const uint8_t> payload);

}  // namespace tarnd::core
