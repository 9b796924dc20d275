// Parsing JSON text from outside (RPC lines, the state file, recordings)
// into a document that keeps the order of object keys.
//
// Failures are errors with a plain message ("unexpected end of JSON input",
// "invalid JSON at offset 7: ..."); no exception leaves. Nesting deeper than
// 10 000 levels is refused before parsing. Invalid UTF-8 bytes inside the
// text are read as U+FFFD.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tarnd::model {

using JsonValue = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 10'000;

// A parsed document; owns its value. Movable, not copyable.
class ParsedJson {
 public:
  explicit ParsedJson(std::unique_ptr<JsonValue> value);
  ParsedJson(ParsedJson&&) noexcept;
  ParsedJson& operator=(ParsedJson&&) noexcept;
  ~ParsedJson();

  const JsonValue& value() const { return *value_; }
  JsonValue& value() { return *value_; }

 private:
  std::unique_ptr<JsonValue> value_;
};

[[nodiscard]] Expected<ParsedJson> ParseJson(std::string_view text);

}  // namespace tarnd::model
