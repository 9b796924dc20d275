// shrinkVectorIfSparse, shrinkMapIfSparse: give back the spare room of a
// container that grew for a peak.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tarnd::core {

// Containers that grew for a peak (every target's first, full-depth rounds
// are out at once after a large import) keep that room for good unless
// given back: frees a vector's or hash table's spare room once it is mostly
// unused, so it is not reallocated back and forth around a steady size.
template <class Vector>
void shrinkVectorIfSparse(Vector& v) {
  if (v.capacity() > 4 * std::max<size_t>(v.size(), 4096)) v.shrink_to_fit();
}
template <class HashMap>
void shrinkMapIfSparse(HashMap& m) {
  if (m.bucket_count() > 4 * std::max<size_t>(m.size(), 4096)) m.rehash(0);
}

}  // namespace tarnd::core
