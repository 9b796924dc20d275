// FrameReader: reads the frames of one open record file in order through a
// 64 KiB buffer, telling a clean end, a torn tail (the file ends inside a
// frame) and corruption (a bad length or checksum) apart.
//
// Not thread-safe. The handle must outlive the reader. A returned payload
// view is valid until the next call to Next().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/history/file_env.h"

namespace tarnd::core {

enum class FrameStatus {
  kOk,       // an intact frame
  kEnd,      // the file ends exactly after the last frame
  kTorn,     // the file ends inside a frame
  kCorrupt,  // a length above the limit or a checksum mismatch
  kIoError,  // the file could not be read; see error()
};

class FrameReader {
 public:
  // Reads frames starting at `offset` (normally just after the header).
  FrameReader(RecordFileHandle* file, uint64_t offset);

  FrameStatus Next(std::span<const uint8_t>* payload);

  // Offset just after the last intact frame returned.
  uint64_t offset() const { return offset_; }
  // The read failure after kIoError.
  const std::optional<Error>& error() const { return error_; }

 private:
  // Makes up to `want` bytes available from pos_ on; returns how many are.
  Expected<size_t> Fill(size_t want);

  RecordFileHandle* file_;
  uint64_t offset_;       // file offset of buf_[pos_]
  uint64_t read_at_;      // file offset of buf_[end_]
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;
};

// True when the bytes [from, to) of `file`, which the reader found torn,
// might still hold intact records (a damaged length field in front of whole
// frames) rather than being the unfinished last frame of a crashed writer.
// A tail too large to be one frame always counts as holding records.
Expected<bool> TailMayHoldRecords(RecordFileHandle* file, uint64_t from, uint64_t to);

}  // namespace tarnd::core
