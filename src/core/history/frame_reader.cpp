#include "core/history/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "core/history/crc32c.h"
#include "core/history/record_format.h"
#include "core/history/varint.h"

namespace tarnd::core {
namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool ChecksumMatches(const uint8_t* payload, size_t n) {
  return Crc32c({payload, n}) == LoadLe32(payload + n);
}

// Bytes of checksumming spent looking for intact frames inside a torn tail
// before giving up and treating the tail as holding records.
constexpr size_t kTailScanBudget = 64u << 20;

}  // namespace

FrameReader::FrameReader(RecordFileHandle* file, uint64_t offset)
    : file_(file), offset_(offset), read_at_(offset), buf_(kReadBufferSize) {}

Expected<size_t> FrameReader::Fill(size_t want) {
  if (end_ - pos_ >= want || eof_) return std::min(want, end_ - pos_);
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (want > buf_.size()) buf_.resize(want);
  while (end_ < want && !eof_) {
    auto n = file_->ReadAt(read_at_, {buf_.data() + end_, buf_.size() - end_});
    if (!n) return Fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
    read_at_ += *n;
  }
  return std::min(want, end_);
}

FrameStatus FrameReader::Next(std::span<const uint8_t>* payload) {
  auto have = Fill(kMaxVarintLen);
  if (!have) {
    error_ = have.error();
    return FrameStatus::kIoError;
  }
  if (*have == 0) return FrameStatus::kEnd;
  uint64_t n = 0;
  size_t vlen = 0;
  switch (ParseUvarint(buf_.data() + pos_, buf_.data() + pos_ + *have, &n, &vlen)) {
    case VarintStatus::kOk:
      break;
    case VarintStatus::kShort:
      return FrameStatus::kTorn;
    case VarintStatus::kOverflow:
      return FrameStatus::kCorrupt;
  }
  if (n > kMaxPayload) return FrameStatus::kCorrupt;
  size_t total = vlen + static_cast<size_t>(n) + kChecksumSize;
  have = Fill(total);
  if (!have) {
    error_ = have.error();
    return FrameStatus::kIoError;
  }
  if (*have < total) return FrameStatus::kTorn;
  const uint8_t* p = buf_.data() + pos_ + vlen;
  if (!ChecksumMatches(p, n)) return FrameStatus::kCorrupt;
  *payload = {p, static_cast<size_t>(n)};
  pos_ += total;
  offset_ += total;
  return FrameStatus::kOk;
}

Expected<bool> TailMayHoldRecords(RecordFileHandle* file, uint64_t from, uint64_t to) {
  if (to <= from) return false;
  if (to - from > kMaxFrameSize) return true;
  std::vector<uint8_t> tail(static_cast<size_t>(to - from));
  auto got = file->ReadAt(from, tail);
  if (!got) return Fail(got.error());
  if (*got != tail.size()) return true;  // the file changed under us; keep the bytes
  const size_t len = tail.size();
  const uint8_t* t = tail.data();
  // A whole frame whose length field was damaged: the payload runs from just
  // after some length of 1..10 bytes up to a matching checksum at the very end.
  for (size_t p = 1; p <= kMaxVarintLen && p + kChecksumSize < len; ++p) {
    if (ChecksumMatches(t + p, len - kChecksumSize - p)) return true;
  }
  // An intact frame starting later in the tail. Empty payloads are skipped:
  // five zero bytes form one, and no record is empty.
  size_t budget = kTailScanBudget;
  for (size_t o = 1; o < len; ++o) {
    uint64_t n = 0;
    size_t vlen = 0;
    if (ParseUvarint(t + o, t + len, &n, &vlen) != VarintStatus::kOk) continue;
    if (n == 0 || n > len - o || vlen + n + kChecksumSize > len - o) continue;
    if (n > budget) return true;
    budget -= n;
    if (ChecksumMatches(t + o + vlen, n)) return true;
  }
  return false;
}

}  // namespace tarnd::core
