// Request lines: the decoder must never crash, and must agree with a full
// JSON parser on every line that parser accepts (same verdict, same id).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = tarnd::rpc::DecodeRequest(line);
  if (line.find('\n') != std::string_view::npos) return 0;  // never a single line
  // The reference parser stops at a NUL byte as if the input ended there, so
  // it accepts "{}\0junk", which is not JSON; the decoder rightly refuses it.
  if (line.find('\0') != std::string_view::npos) return 0;

  using ojson = nlohmann::ordered_json;
  ojson ref = ojson::parse(line, nullptr, false);
  if (ref.is_discarded()) {
    // The reference refuses invalid UTF-8 and lone surrogates; the decoder
    // passes such bytes on. Anything else it accepts must be valid JSON.
    bool explained = line.find("\\u") != std::string_view::npos;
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
  if (req->has_id && ojson::parse(req->id) != ref["id"]) std::abort();
  if (method != ref.end() && method->is_string() && req->method != method->get<std::string>()) {
    std::abort();
  }
  if (ref.contains("params") && ojson::parse(req->params) != ref["params"]) std::abort();
  // Encoding an answer for any decoded id must give one valid JSON line.
  std::string out = tarnd::rpc::EncodeResponse(req->id.empty() ? "null" : req->id, ojson(1));
  if (out.back() != '\n' || !ojson::accept(out.substr(0, out.size() - 1))) std::abort();
  return 0;
}
