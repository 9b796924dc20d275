// Request lines: the decoder must never crash, and must agree with a full
// JSON parser on every line that parser accepts (same verdict, same id); the
// answer to any decoded request must be one line of valid JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/message.h"

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool InNumberRun(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether `s` is exactly one number of the JSON grammar.
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// `text` with every number (outside strings) that a double cannot hold
// replaced by 0. The reference parser refuses such numbers although JSON
// sets them no limit; the decoder takes them and ids come back as sent, so
// both sides are compared on the tamed text. A run of number characters is
// replaced only when it is one whole number, so the text's validity stays.
std::string TameNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
      continue;
    }
    if (!InNumberRun(c)) {
      out.push_back(c);
      in_string = c == '"';
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && InNumberRun(text[end])) ++end;
    std::string run(text.substr(i, end - i));
    bool huge = IsJsonNumber(run) && std::isinf(std::strtod(run.c_str(), nullptr));
    out += huge ? std::string("0") : run;
    i = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = tarnd::rpc::DecodeRequest(line);
  if (line.find('\n') != npos) return 0;  // never a single line
  // The reference parser stops at a NUL byte as if the input ended there, so
  // it accepts "{}\0junk", which is not JSON; the decoder rightly refuses it.
  if (line.find('\0') != npos) return 0;

  using ojson = nlohmann::ordered_json;
  // Encoding an answer for any decoded id must give one valid JSON line.
  if (req) {
    std::string out = tarnd::rpc::EncodeResponse(req->has_id ? req->id : "null", ojson(1));
    if (out.back() != '\n' || !ojson::accept(TameNumbers(out.substr(0, out.size() - 1)))) {
      std::abort();
    }
  }

  ojson ref = ojson::parse(TameNumbers(line), nullptr, false);
  if (ref.is_discarded()) {
    // The reference refuses invalid UTF-8 and lone surrogates; the decoder
    // passes such bytes on. Anything else it accepts must be valid JSON.
    bool explained = line.find("\\u") != npos;
    for (unsigned char c : line) explained = explained || c >= 0x80;
    if (req && !explained) std::abort();
    return 0;
  }
  if (!ref.is_object()) {
    if (req) std::abort();
    return 0;
  }
  auto method = ref.find("method");
  bool method_ok = method == ref.end() || method->is_string() || method->is_null();
  if (method_ok != req.has_value()) std::abort();
  if (!req) return 0;
  if (req->has_id != ref.contains("id")) std::abort();
  if (req->has_id && ojson::parse(TameNumbers(req->id)) != ref["id"]) std::abort();
  if (method != ref.end() && method->is_string() && req->method != method->get<std::string>()) {
    std::abort();
  }
  if (ref.contains("params") && ojson::parse(TameNumbers(req->params)) != ref["params"]) {
    std::abort();
  }
  return 0;
}
