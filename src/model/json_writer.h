// JsonWriter: builds one compact JSON text (no spaces, no newlines) into a
// string, with the escaping and number forms of json_text.h. The caller
// supplies a well-formed sequence of calls (a key before every value inside
// an object); the writer only places the commas. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/wall_time.h"
#include "model/json_time.h"

namespace tarnd::model {

class JsonWriter {
 public:
  JsonWriter() = default;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The key of the next value of the current object.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t value);
  void Real(double value);
  void Bool(bool value);
  void Null();
  void Time(WallTime t, TimeZone zone);
  // A value that is already JSON text; written as it is.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;  // a value was written at the current level
};

}  // namespace tarnd::model
