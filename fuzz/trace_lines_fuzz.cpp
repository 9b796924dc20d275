// Files handed to `tarnd diagnose --file` that may be the rounds of `tarnd
// trace --ndjson`: turning them into an export never crashes, what it makes
// always starts with a header line the recording reader takes, and reading
// and diagnosing the result never crashes either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "trace_recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarnd::Expected<std::optional<std::string>> lines = tarnd::cli::traceLinesAsExport(in);
  if (lines && *lines && !(*lines)->starts_with(R"({"type":"header",)")) std::abort();
  tarnd::Expected<tarnd::core::Recording> rec = tarnd::cli::readAnyRecording(in);
  if (rec && rec->Rounds() <= 2000) (void)rec->Diagnose(0, 0, "");
  return 0;
}
