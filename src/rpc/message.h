// The wire messages: decoding a request line, encoding responses and events.
//
// A request keeps its "id" and "params" as the JSON text the client sent
// (white space outside strings removed), so ids come back exactly as they
// were received, however large or oddly written their numbers are. Only text
// that is not Unicode in an id's strings (invalid UTF-8, a lone surrogate
// escape) comes back as U+FFFD, so that the answer is JSON any client reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "base/error.h"
#include "rpc/error.h"

namespace tarnd::rpc {

struct Request {
  bool has_id = false;  // false: a notification, nothing is sent back
  std::string id;       // compact JSON text of the "id" member when has_id
  std::string method;   // "" when absent or null
  std::string params;   // JSON text of "params"; "{}" when absent
};

// A result or event payload that is already JSON text (exactly one valid
// JSON value, such as a record written by model::JsonWriter). It is sent as
// it is instead of being parsed and encoded again, which keeps large results
// (trace tables, sample lists) cheap and keeps the writer's exact text. Only
// the whole result or event payload may be raw; a raw value nested inside
// another JSON value is not recognised.
nlohmann::ordered_json RawJson(std::string_view text);

// The JSON text of a value made by RawJson; nullptr for any other value.
const std::vector<uint8_t>* RawJsonText(const nlohmann::ordered_json& value);

// Decodes one line (without its line end). A line that is not a JSON object,
// or whose "method" is neither a string nor null, is not a request: nullopt.
// Keys are matched exactly; when a key repeats, the last one counts.
std::optional<Request> DecodeRequest(std::string_view line);

// The response line for `id` (compact JSON text) with its newline: the
// result, or null and the error object. A result that cannot be encoded
// becomes the "INTERNAL" error "could not encode the result: ...".
std::string EncodeResponse(std::string_view id, const std::expected<nlohmann::ordered_json, Error>& r);

// The event line {"event":..,"data":..} with its newline, or the encoder's
// failure.
Expected<std::string> EncodeEvent(std::string_view event, const nlohmann::ordered_json& data);
// The same line for `data` that is JSON text already (taken as it is).
std::string EncodeEventJson(std::string_view event, std::string_view data);

}  // namespace tarnd::rpc
