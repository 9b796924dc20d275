// gunzip: a whole gzip text (one or more members) inflated into memory, for
// the recording reader.
//
// The output buffer grows with the data that actually arrives; the size a
// member's trailer claims is not trusted, so a small file cannot make the
// reader reserve gigabytes before its first byte is inflated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnd::core {

// The inflated text of `gz`, which starts with a gzip header. Fails when
// more than `cap` bytes would come out ("the decompressed recording is
// larger than %d bytes"), on corrupt or cut-off data, and when zlib cannot
// start.
[[nodiscard]] Expected<std::string> gunzip(std::string_view gz, uint64_t cap);

}  // namespace tarnd::core
