#include "core/recording/gunzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

namespace tarnd::core {
namespace {

// The first buffer: room for a well-compressed text of this input, no more
// than the cap allows.
constexpr uint64_t kStartRatio = 4;
constexpr size_t kMinGrowth = 64 << 10;

}  // namespace

Expected<std::string> gunzip(std::string_view gz, uint64_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("cannot start the gzip decompressor");
  std::string out;
  // One byte past the cap shows that the text is larger.
  const uint64_t room = cap + 1;
  out.reserve(static_cast<size_t>(
      std::min<uint64_t>(room, std::max<uint64_t>(gz.size() * kStartRatio, kMinGrowth))));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), UINT32_MAX));
  size_t n = 0;
  auto fail = [&](std::string msg) -> Expected<std::string> {
    inflateEnd(&z);
    return Fail(std::move(msg));
  };
  const std::string tooLarge =
      fmt::format("the decompressed recording is larger than {} bytes", cap);
  for (;;) {
    if (n == out.size()) {
      // Use the room already reserved, else grow by half of what arrived.
      const size_t grow = static_cast<size_t>(std::min<uint64_t>(
          room - n, std::max<size_t>(out.capacity() - n, std::max<size_t>(n / 2, kMinGrowth))));
      if (grow == 0) return fail(tooLarge);
      out.resize_and_overwrite(n + grow, [](char*, size_t k) { return k; });
    }
    const size_t space = std::min<size_t>(out.size() - n, UINT32_MAX);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + n);
    z.avail_out = static_cast<uInt>(space);
    int rc = inflate(&z, Z_NO_FLUSH);
    n += space - z.avail_out;
    if (n > cap) return fail(tooLarge);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return fail("the gzip data ends early");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail("gzip: " + std::string(z.msg != nullptr ? z.msg : "invalid data"));
    }
  }
  inflateEnd(&z);
  out.resize(n);
  return out;
}

}  // namespace tarnd::core
