// The container format shared by every history file: an 8-byte header, then
// frames of (uvarint payload length, payload, CRC-32C of the payload as 4
// little-endian bytes) until the end of the file.
//
// Header: "TLRC", version byte 1, kind byte, two zero bytes. A writer that
// crashes leaves at worst a torn last frame; readers stop at the first frame
// that is incomplete or fails its checksum and see the intact prefix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tarnd::core {

// What each frame of a file holds; the byte is stored in the header.
enum class RecordKind : uint8_t {
  kRawSamples = 'R',    // one encoded csample per frame, one file per UTC day
  kRoutes = 'T',        // one encoded route per frame
  kRouteChanges = 'C',  // one route change as a JSON object per frame
  kRollups = 'A',       // one encoded aggRecord per frame
};

inline constexpr std::array<uint8_t, 4> kRecordMagic = {'T', 'L', 'R', 'C'};
inline constexpr uint8_t kRecordVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kHeaderMagicOffset = 0;
inline constexpr size_t kHeaderVersionOffset = 4;
inline constexpr size_t kHeaderKindOffset = 5;

inline constexpr size_t kMaxPayload = 1 << 20;  // 1 MiB
inline constexpr size_t kChecksumSize = 4;
// The largest frame a file can hold: length varint, payload and checksum.
inline constexpr size_t kMaxFrameSize = 3 + kMaxPayload + kChecksumSize;

inline constexpr size_t kWriteBufferSize = 32 * 1024;
inline constexpr size_t kReadBufferSize = 64 * 1024;

// A frame or payload that is damaged: bad length, bad checksum, or bytes a
// decoder cannot read.
extern const Error kErrCorruptRecord;
// A file whose header is not ours or names another kind; wrapped with the
// path in front ("<path>: not a record file of the expected kind").
extern const Error kErrNotRecordFile;
// A payload above kMaxPayload, refused by Append: it could never be read back.
extern const Error kErrRecordTooLarge;

// The 8 header bytes of a file of `kind`.
std::array<uint8_t, kHeaderSize> RecordHeader(RecordKind kind);

// Appends one frame holding `payload` to `dst`.
void AppendFrame(std::vector<uint8_t>& dst, std::span<const uint8_t> payload);

}  // namespace tarnd::core
