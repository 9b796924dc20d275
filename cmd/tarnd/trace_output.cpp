/*
 * Turns traces and rounds into the text that the trace command prints: a grid for people, one JSON
 * line per round, or one indented document for all targets. For the grid, unreachableEnd first
 * finds where a round was cut off, and traceGrid then uses that end to drop rows through
 * keptBeforeEnd and to mark the row that answered. These functions only build strings; writing
 * them out is left to the caller.
 */
#include "trace_output.h"

#include <fmt/format.h>

#include "column_aligner.h"
#include "core/state/json_indent.h"
#include "core/text/time_text.h"
#include "model/codec.h"
#include "model/json_writer.h"
#include "term_text.h"

namespace tarnd::cli {

// The lowest TTL wins whatever the order of the hops: unreachable answers at TTL 7 with code 1 and
// at TTL 5 with code 13 give an end at 5 marked "!X". Lost hops and the destination's own answers
// do not count.
std::optional<PathEnd> unreachableEnd(const model::Sample& round) {
  if (!round.Hops) return std::nullopt;
  std::optional<PathEnd> end;
  for (const model::HopSample& h : *round.Hops) {
    if (h.Lost || h.Dst || h.Kind != model::kKindUnreach) continue;
    if (!end || h.TTL < end->ttl) end = PathEnd{h.TTL, unreachableMark(h.Code)};
  }
  return end;
}

// The codes are those of ICMP destination unreachable, and the marks follow traceroute's. A code
// without a letter is shown as its number, so 12 becomes "!<12>".
std::string unreachableMark(int64_t code) {
  switch (code) {
    case 0:
    case 6:
      return "!N";
    case 1:
    case 7:
      return "!H";
    case 2:
      return "!P";
    case 3:
      return "!U";
    case 4:
      return "!F";
    case 5:
      return "!S";
    case 9:
    case 10:
    case 13:
      return "!X";
    case 14:
      return "!V";
    case 15:
      return "!C";
    default:
      return fmt::format("!<{}>", code);
  }
}

bool keptBeforeEnd(const model::Hop& hop, const PathEnd& end) {
  // The destination is judged by its answers and not by its TTL: 5 sent and 5 lost drops the row,
  // 5 sent and 4 lost keeps it.
  if (hop.Dst) return hop.Count > hop.Lost;  // a destination that never answered is not on it
  return hop.TTL <= end.ttl;
}

std::string traceGrid(const model::Target& target, const model::Trace& trace, WallTime start,
                      WallTime now, const std::optional<PathEnd>& end) {
  std::string title = target.Label.empty()
                          ? target.Address
                          : fmt::format("{} ({})", target.Label, target.Address);
  std::string out = fmt::format("\n{}  {}  rounds {}\n", termText(title),
                                core::NewTimeText(start, now).Until(start, now),
                                trace.SampleCount);
  ColumnAligner table;
  table.Write("Hop\tAddress\tName\tLoss%\tSent\tAvg\tMin\tMax\tCur\tJitter\t\n");
  if (trace.Route) {
    for (const model::Hop& h : *trace.Route) {
      if (end && !keptBeforeEnd(h, *end)) continue;
      // A negative current value, or a hop that lost everything it was sent, shows "-" instead of
      // a number.
      std::string cur = h.Cur >= 0 && h.Lost < h.Count ? fmt::format("{:.1f}", h.Cur) : "-";
      // The mark follows the row's last cell, so the columns keep their widths.
      std::string mark = end && !h.Dst && h.TTL == end->ttl ? " " + end->mark : "";
      table.Write(fmt::format("{}\t{}\t{}\t{:.1f}\t{}\t{:.1f}\t{:.1f}\t{:.1f}\t{}\t{:.1f}\t{}\n",
                              h.Dst ? std::string("dst") : std::to_string(h.TTL),
                              h.IP.empty() ? std::string("*") : h.IP, termText(h.Name), h.PL,
                              h.Count, h.Avg, h.Min, h.Max, cur, h.Jitter, mark));
    }
  }
  out += table.Render();
  return out;
}

std::string sampleLine(const model::Target& target, const model::Sample& sample) {
  // The round's own object, opened up so that its keys follow ours.
  std::string round = model::ToJson(sample);
  model::JsonWriter w;
  w.BeginObject();
  w.Key("target");
  w.String(target.ID);
  w.Key("address");
  w.String(target.Address);
  w.EndObject();
  std::string line = w.Take();
  line.pop_back();  // "}"
  line += ',';
  // With a std::string argument the 1 is a start position, not a length. {"a":1} adds "a":1} after
  // the comma, and its brace closes the joined object.
  line.append(round, 1);  // without its "{"
  return line;
}

std::string traceDocument(const std::vector<TraceRow>& rows) {
  model::JsonWriter w;
  w.BeginObject();
  w.Key("engine");
  w.String(fmt::format("tarnlight {}", kEngineVersion));
  w.Key("targets");
  w.BeginArray();
  // Targets keep the order of the rows; without rows the array is written empty.
  for (const TraceRow& r : rows) {
    w.BeginObject();
    w.Key("target");
    w.String(r.target.ID);
    w.Key("address");
    w.String(r.target.Address);
    w.Key("trace");
    model::WriteJson(w, r.trace);
    w.EndObject();
  }
  w.EndArray();
  w.Key("version");
  w.Int(1);
  w.EndObject();
  return core::IndentJson(w.str());
}

}  // namespace tarnd::cli
