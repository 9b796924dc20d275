// Exact order statistics of microsecond RTTs without sorting them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tarnd::core {

// The values that would sit at 0-based positions `lo` <= `hi` if `values`
// were sorted ascending; `maxValue` is the largest of them. May reorder
// `values`. Precondition: hi < values.size().
//
// Long inputs go through one counting pass over the high bits, so only the
// values of the two buckets that hold the wanted positions are selected
// further: linear time with a small constant, where a selection over the
// whole input would touch it several times.
std::pair<uint32_t, uint32_t> SelectTwoRanks(std::span<uint32_t> values, uint32_t maxValue,
                                             size_t lo, size_t hi);

}  // namespace tarnd::core
