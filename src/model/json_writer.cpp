/*
 * Appends JSON tokens to one string in call order, with a single flag deciding whether a comma is
 * due. Values, keys and openers pass through BeforeValue, while closers skip it. Nesting is not
 * tracked or checked.
 */
#include "model/json_writer.h"

#include "model/json_text.h"

namespace tarnd::model {

// In {"a":1,"b":2} the flag is false after "{" and after a colon, and true after 1, so only "b"
// gets a comma.
void JsonWriter::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed object is itself a value of its parent, so a comma is due next whatever it held;
  // this is why no stack is needed.
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  // Keeps the comma from landing between the colon and the value.
  need_comma_ = false;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendJsonInt(out_, value);
}

void JsonWriter::Real(double value) {
  BeforeValue();
  AppendJsonReal(out_, value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Time(WallTime t, TimeZone zone) {
  BeforeValue();
  // The quotes go in directly, as the time text has no characters to escape.
  out_.push_back('"');
  AppendTime(out_, t, zone);
  out_.push_back('"');
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

}  // namespace tarnd::model
