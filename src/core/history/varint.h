// Unsigned LEB128 varints ("uvarint": 7 bits per byte, least significant
// group first, high bit on every byte but the last) and a bounds-checked,
// sticky reading cursor for the compact record encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarnd::core {

inline constexpr size_t kMaxVarintLen = 10;

// Writes v at p (which must have kMaxVarintLen bytes of room); returns the
// number of bytes written.
inline size_t PutUvarintAt(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  p[n++] = static_cast<uint8_t>(v);
  return n;
}

inline void PutUvarint(std::vector<uint8_t>& dst, uint64_t v) {
  uint8_t tmp[kMaxVarintLen];
  dst.insert(dst.end(), tmp, tmp + PutUvarintAt(tmp, v));
}

inline size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reads a uvarint that this process wrote itself, advancing p: no bounds
// and no overflow check, so only for bytes that never left memory.
inline uint64_t OwnUvarint(const uint8_t*& p) {
  uint64_t b = *p++;
  if (b < 0x80) return b;
  uint64_t v = b & 0x7F;
  for (unsigned shift = 7;; shift += 7) {
    b = *p++;
    v |= (b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// Result of parsing a uvarint at the start of a byte range.
enum class VarintStatus { kOk, kShort, kOverflow };

// Parses one uvarint from [p, end). On kOk sets *v and *len. kShort: the
// range ends before the last byte; kOverflow: more than 10 bytes or a value
// above 64 bits.
inline VarintStatus ParseUvarint(const uint8_t* p, const uint8_t* end, uint64_t* v, size_t* len) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    if (p + i >= end) return VarintStatus::kShort;
    uint8_t b = p[i];
    if (b < 0x80) {
      if (i == kMaxVarintLen - 1 && b > 1) return VarintStatus::kOverflow;
      *v = x | static_cast<uint64_t>(b) << shift;
      *len = i + 1;
      return VarintStatus::kOk;
    }
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
  }
  return VarintStatus::kOverflow;
}

// A reading cursor over one payload. The first failure (a read past the end,
// a bad varint, or one reported with Fail()) sticks: every later read yields
// 0 and ok() stays false. The payload must outlive the cursor.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> data)
      : p_(data.data()), end_(data.data() + data.size()) {}

  bool ok() const { return ok_; }
  void Fail() {
    ok_ = false;
    p_ = end_;
  }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  uint8_t Byte() {
    if (p_ == end_) {
      Fail();
      return 0;
    }
    return *p_++;
  }

  uint64_t Uvarint() {
    if (p_ != end_ && *p_ < 0x80) return *p_++;  // the common one-byte case
    uint64_t v = 0;
    size_t n = 0;
    if (ParseUvarint(p_, end_, &v, &n) != VarintStatus::kOk) {
      Fail();
      return 0;
    }
    p_ += n;
    return v;
  }

  // n bytes, or an empty span (and failure) when fewer remain.
  std::span<const uint8_t> Bytes(size_t n) {
    if (remaining() < n) {
      Fail();
      return {};
    }
    std::span<const uint8_t> out(p_, n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

}  // namespace tarnd::core
