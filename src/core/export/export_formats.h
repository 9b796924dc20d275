// The export formats of one loaded window: two CSV layouts for
// spreadsheets, one JSON document, and the NDJSON recording that the
// recording reader takes back. Every format can be redacted.
//
// Pure functions of their input; nothing is written to disk (the callers
// write the content atomically or hand it out). Output is built in memory;
// the window's round limit bounds it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/diagnosis/diagnose.h"
#include "core/diagnosis/export_data.h"
#include "core/engine/status.h"
#include "core/export/redactor.h"

namespace tarnd::core {

// csv-wide has one column per round; spreadsheets stop at 16,384 columns.
inline constexpr int64_t kMaxWideRounds = 16'381;

// What an export reads besides the window.
struct exportSource {
  const exportData* data = nullptr;  // loaded window with its snapshot; must outlive the call
  NetworkInfo network;               // at export time
  std::string version;               // the engine's version text
  std::function<diagHopInfo(const IpAddr&)> info;  // names and AS data; empty: none
  std::string lost;                  // "9999", or "" for empty cells
};

struct exportFile {
  std::string data, filename, mime;
};

// The export in `format` ("", "csv", "csv-long", "csv-wide", "json",
// "ndjson", any letter case). kErrBadParams for another format and for a
// csv-wide of more than kMaxWideRounds rounds.
[[nodiscard]] Expected<exportFile> makeExport(const exportSource& src, std::string_view format,
                                              bool redact);

// The single formats, for callers that chose the format already.
std::string csvLong(const exportSource& src, redactor& r);
std::string csvWide(const exportSource& src, redactor& r);
std::string ndjson(const exportSource& src, redactor& r);
std::string jsonExport(const exportSource& src, redactor& r);

// Every TTL with a non-destination entry in a full round of the window.
std::vector<int> columns(const exportData& d);
// A name for a spreadsheet cell: a leading "=", "+", "-", "@", tab or
// carriage return gets a "'" before it.
std::string csvText(std::string_view s);
// UTC time as 20250307-140500.
std::string fileStamp(int64_t ms);
// The base of the file name: the safe target name and the end of the window.
std::string exportBaseName(const exportData& d, redactor& r);

}  // namespace tarnd::core
