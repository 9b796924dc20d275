/*
 * Builds the fixed file header and appends checksummed frames to a caller's buffer, with no file
 * I/O.
 */
#include "core/history/record_format.h"

#include "core/history/crc32c.h"
#include "core/history/varint.h"

namespace tarnd::core {

const Error kErrCorruptRecord("corrupt record");
const Error kErrNotRecordFile("not a record file of the expected kind");
const Error kErrRecordTooLarge("record too large");

std::array<uint8_t, kHeaderSize> RecordHeader(RecordKind kind) {
  // Zero-filled, so the two bytes after the kind stay zero.
  std::array<uint8_t, kHeaderSize> h{};
  for (size_t i = 0; i < kRecordMagic.size(); ++i) h[kHeaderMagicOffset + i] = kRecordMagic[i];
  h[kHeaderVersionOffset] = kRecordVersion;
  h[kHeaderKindOffset] = static_cast<uint8_t>(kind);
  return h;
}

void AppendFrame(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) {
  size_t at = dst.size();
  // Reserves room for the longest varint; the last resize trims the excess, so 5 payload bytes add
  // 1 + 5 + 4 = 10. `payload` must not point into `dst`, whose storage may move here.
  dst.resize(at + kMaxVarintLen + payload.size() + kChecksumSize);
  uint8_t* p = dst.data() + at;
  p += PutUvarintAt(p, payload.size());
  // An empty span may hold a null pointer, which memcpy does not allow.
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  p += payload.size();
  uint32_t crc = Crc32c(payload);
  for (size_t i = 0; i < kChecksumSize; ++i) *p++ = static_cast<uint8_t>(crc >> (8 * i));
  dst.resize(static_cast<size_t>(p - dst.data()));
}

}  // namespace tarnd::core
