// Every record must read any bytes without crashing; whatever reads must
// write JSON that reads back to an equal record. Times likewise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/codec.h"
#include "model/json_time.h"

namespace {

using namespace tarnd::model;

// Compares two decoded records, not the input text, so input that spells the same record
// differently still passes. A refused input ends the check early; once a record decodes, failing
// to read back its own JSON aborts.
template <typename T>
void Check(const JsonValue& in) {
  T first{};
  if (!DecodeJson(in, first)) return;
  const std::string written = ToJson(first);
  T second{};
  if (!DecodeJsonText(written, second)) std::abort();
  if (!(second == first)) std::abort();
}

// Offers one parsed value to every record type in turn, as nothing in the input selects a type. A
// new record type is covered only once it has a line here.
void CheckAll(const JsonValue& in) {
  Check<Target>(in);
  Check<TargetState>(in);
  Check<Config>(in);
  Check<Settings>(in);
  Check<SMTP>(in);
  Check<Alert>(in);
  Check<Action>(in);
  Check<AlertEvent>(in);
  Check<Summary>(in);
  Check<SummaryMember>(in);
  Check<SummaryRow>(in);
  Check<Hop>(in);
  Check<Responder>(in);
  Check<HopSample>(in);
  Check<Sample>(in);
  Check<RouteChange>(in);
  Check<Comment>(in);
  Check<Point>(in);
  Check<Trace>(in);
  Check<Incident>(in);
  Check<Segment>(in);
  Check<SummaryPart>(in);
  Check<Diagnosis>(in);
  Check<Caps>(in);
  Check<Interface>(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnd::Expected<ParsedJson> parsed = ParseJson(text);
  if (parsed) CheckAll(parsed->value());
  if (tarnd::Expected<tarnd::WallTime> t = ParseTime(text)) {
    // Both zones must give back the same instant, even where their texts differ.
    for (TimeZone zone : {TimeZone::kUTC, TimeZone::kLocal}) {
      tarnd::Expected<tarnd::WallTime> back = ParseTime(FormatTime(*t, zone));
      if (!back || *back != *t) std::abort();
    }
  }
  return 0;
}
