/*
 * Names log levels, falling back to "info" for a value outside the enumerators, and supplies a
 * LogFunc that does nothing.
 */
#include "base/log.h"

namespace tarnd {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kInfo: return "info";
  }
  return "info";
}

LogFunc DiscardLog() {
  return [](LogLevel, std::string_view) {};
}

}  // namespace tarnd
