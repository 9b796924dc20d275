// The one logging hook shared by the engine, the prober and the frame.
//
// Components never write to a stream themselves; they call the LogFunc they
// were given with a level and a line of text (no trailing newline needed).
// A LogFunc may be called from any thread and must not call back into the
// component that logs.
#pragma once

#include <functional>
#include <string_view>

namespace tarnd {

enum class LogLevel { kError, kWarn, kInfo };

// "error", "warn" or "info".
std::string_view LogLevelName(LogLevel level);

using LogFunc = std::function<void(LogLevel level, std::string_view text)>;

// A LogFunc that drops everything; handy default for options.
LogFunc DiscardLog();

}  // namespace tarnd
