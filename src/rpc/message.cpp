#include "rpc/message.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "rpc/json_scan.h"

namespace tarnd::rpc {
namespace {

using ojson = nlohmann::ordered_json;
constexpr size_t npos = std::string_view::npos;

// The text of a JSON string literal (valid per the scanner). Escapes are
// decoded by the JSON library; nullopt when it refuses the text (it insists
// on valid UTF-8 once escapes are involved).
std::optional<std::string> StringValue(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == npos) return std::string(inner);
  try {
    return ojson::parse(literal).get<std::string>();
  } catch (const ojson::exception&) {
    return std::nullopt;
  }
}

// JSON text of a string, never failing: invalid UTF-8 becomes U+FFFD.
std::string JsonText(std::string_view s) {
  return ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string EncodeError(const Error& e) {
  std::string out = "{";
  if (!e.Code.empty()) out += "\"code\":" + JsonText(e.Code) + ",";
  out += "\"message\":" + JsonText(e.Message);
  if (!e.Hint.empty()) out += ",\"hint\":" + JsonText(e.Hint);
  out += "}";
  return out;
}

// The binary subtype that marks a value made by RawJson.
constexpr std::uint64_t kRawJsonSubtype = 0x726a;  // "rj"

// Appends the JSON text of `value` (raw text as it is).
void AppendValue(std::string& out, const ojson& value) {
  if (const std::vector<uint8_t>* raw = RawJsonText(value)) {
    out.append(reinterpret_cast<const char*>(raw->data()), raw->size());
    return;
  }
  out += value.dump();
}

}  // namespace

ojson RawJson(std::string_view text) {
  return ojson::binary(std::vector<uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

const std::vector<uint8_t>* RawJsonText(const ojson& value) {
  if (!value.is_binary()) return nullptr;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawJsonSubtype) return nullptr;
  return &bin;
}

std::optional<Request> DecodeRequest(std::string_view line) {
  size_t pos = SkipJsonSpace(line, 0);
  if (pos >= line.size() || line[pos] != '{') return std::nullopt;
  // Validate the whole text first: a line that is not JSON is no request,
  // even when the members we want come before the fault.
  size_t end = ScanJsonValue(line, pos);
  if (end == npos || SkipJsonSpace(line, end) != line.size()) return std::nullopt;

  Request req;
  req.params = "{}";
  std::string_view method_text;  // empty: absent
  pos = SkipJsonSpace(line, pos + 1);
  if (line[pos] == '}') return req;
  for (;;) {
    size_t key_end = ScanJsonString(line, pos);
    std::optional<std::string> key = StringValue(line.substr(pos, key_end - pos));
    pos = SkipJsonSpace(line, key_end) + 1;  // past ':'
    size_t value_start = SkipJsonSpace(line, pos);
    size_t value_end = ScanJsonValue(line, value_start);
    std::string_view value = line.substr(value_start, value_end - value_start);
    if (key == "id") {
      req.has_id = true;
      // The id comes back in the answer, which must be JSON that every
      // client can read.
      req.id = ValidUnicodeJson(CompactJson(value));
    } else if (key == "method") {
      method_text = value;
    } else if (key == "params") {
      req.params = std::string(value);
    }
    pos = SkipJsonSpace(line, value_end);
    if (line[pos] == '}') break;
    pos = SkipJsonSpace(line, pos + 1);  // past ','
  }
  if (!method_text.empty() && method_text != "null") {
    if (method_text[0] != '"') return std::nullopt;
    std::optional<std::string> m = StringValue(method_text);
    if (!m) return std::nullopt;
    req.method = std::move(*m);
  }
  return req;
}

std::string EncodeResponse(std::string_view id, const std::expected<ojson, Error>& r) {
  std::string out;
  const std::vector<uint8_t>* raw = r ? RawJsonText(*r) : nullptr;
  out.reserve(64 + id.size() + (raw ? raw->size() : 0));
  out += "{\"id\":";
  out += id;
  if (raw) {
    out += ",\"result\":";
    out.append(reinterpret_cast<const char*>(raw->data()), raw->size());
    out += "}\n";
    return out;
  }
  if (r) {
    try {
      std::string result = r->dump();
      out += ",\"result\":";
      out += result;
      out += "}\n";
      return out;
    } catch (const ojson::exception& e) {
      out += ",\"result\":null,\"error\":";
      out += EncodeError(Error(std::string(kCodeInternal),
                               std::string("could not encode the result: ") + e.what()));
      out += "}\n";
      return out;
    }
  }
  out += ",\"result\":null,\"error\":";
  out += EncodeError(r.error());
  out += "}\n";
  return out;
}

Expected<std::string> EncodeEvent(std::string_view event, const ojson& data) {
  try {
    std::string out = "{\"event\":" + ojson(event).dump() + ",\"data\":";
    AppendValue(out, data);
    out += "}\n";
    return out;
  } catch (const ojson::exception& e) {
    return tarnd::Fail(std::string(e.what()));
  }
}

std::string EncodeEventJson(std::string_view event, std::string_view data) {
  // Event names are plain words; anything else goes through the encoder.
  const bool plain = std::all_of(event.begin(), event.end(), [](char ch) {
    return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\';
  });
  std::string out;
  out.reserve(event.size() + data.size() + 22);
  out += "{\"event\":";
  if (plain) {
    out += '"';
    out += event;
    out += '"';
  } else {
    out += JsonText(event);
  }
  out += ",\"data\":";
  out += data;
  out += "}\n";
  return out;
}

}  // namespace tarnd::rpc
