// Reading what `tarnd diagnose --file` is given: the file itself, with
// every failure as an error (a folder, an unreadable file), and its bytes as
// a recording, which is either an NDJSON export or the round lines that
// `tarnd trace --ndjson` prints for one target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/recording/recording.h"

namespace tarnd::cli {

// The bytes of the file at `path`. Errors: "<path> is a folder, not a
// recording", "open <path>: <reason>", "read <path>: <reason>".
[[nodiscard]] Expected<std::string> readRecordingFile(const std::string& path);

// The rounds of `tarnd trace --ndjson` as the lines of an export: a header
// naming the one target (and the destination the rounds reached), then a
// "sample" line per round. nullopt when the first line is not such a round;
// an error when the lines are of several targets or one is not a round.
[[nodiscard]] Expected<std::optional<std::string>> traceLinesAsExport(std::string_view bytes);

// ReadRecording, or the lines of `tarnd trace --ndjson` read as one.
[[nodiscard]] Expected<core::Recording> readAnyRecording(std::string_view bytes);

}  // namespace tarnd::cli
