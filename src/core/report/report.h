// The connection report: one target's window written for a person who has
// never seen this program (an ISP's support desk), as one self-contained
// HTML file with inline SVG timelines, or as Markdown.
//
// The writers are pure functions of a filled reportData; the engine fills
// it (Engine::Report). Every text that comes from outside (names, owners,
// headlines, evidence, notes, labels) is escaped for the format and has its
// line breaks flattened, so it can only ever show as text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wall_time.h"
#include "core/diagnosis/diagnose.h"
#include "core/diagnosis/export_data.h"
#include "core/engine/status.h"
#include "core/export/redactor.h"
#include "core/text/time_text.h"
#include "model/diagnosis.h"
#include "model/group_diagnosis.h"
#include "model/hop.h"
#include "model/trace.h"

namespace tarnd::core {

// One drawn timeline: the series of one TTL (0: the destination).
struct reportTimeline {
  std::string title;
  int ttl = 0;
  std::vector<model::Point> points;
};

// Everything one report shows. `d` must outlive the writers.
struct reportData {
  const exportData* d = nullptr;  // the loaded window (analysis flag set)
  model::Diagnosis dg;
  redactor red{false, IpAddr()};
  std::string name;                  // the target's display name, redacted when on
  std::vector<model::Hop> full;      // per-hop statistics of the whole window
  std::vector<model::Hop> direct;    // hops of full with direct pings
  std::vector<model::Hop> worst;     // during the worst incident
  std::optional<model::Incident> worstInc;
  std::vector<model::Hop> base;      // during a clean period
  int64_t baseFrom = 0, baseTo = 0;  // Unix ms
  std::vector<reportTimeline> timelines;
  int64_t step = 0;                  // ms of one timeline point
  std::string notes;                 // the tester's notes
  std::string version, mode;
  NetworkInfo network;
  WallTime generated;
  TimeText tt;
};

// What a report is gathered from besides the window itself.
struct reportInput {
  const exportData* d = nullptr;  // the loaded window (analysis flag set); must outlive the report
  diagInput diag;                 // as for a diagnosis of the window
  bool redact = false;
  std::string notes, version, mode;
  WallTime generated;
  // Adds names, AS data and aliases to hop rows; empty: addresses only.
  std::function<void(std::vector<model::Hop>&)> decorate;
};

// The report of the window: its diagnosis (with the label hidden when
// redacting, so that the texts speak of the address), hop tables, the
// worst incident, a clean period and up to three timelines. Errors of the
// diagnosis.
[[nodiscard]] Expected<reportData> makeReportData(reportInput in);

// The two documents. They use the redactor (aliases are numbered in the
// order addresses are met), hence the non-const data.
std::string html(reportData& r);
std::string markdown(reportData& r);

// One document for several targets: the group diagnosis `g` first, then
// each target's report in order. `rs` must not be empty; the first one's
// redactor and texts serve the group part.
std::string htmlGroup(const model::GroupDiagnosis& g, std::vector<reportData>& rs);
std::string markdownGroup(const model::GroupDiagnosis& g, std::vector<reportData>& rs);

// ----- Parts of the documents, exposed for tests and the engine.

// The longest stretch of [from, to) (Unix ms) that no incident covers, cut
// to a desired length `d` (ms; ≤ 0: 5 min; at least 2 min); nullopt when
// every moment is covered.
std::optional<std::pair<int64_t, int64_t>> cleanWindow(std::vector<model::Incident> incidents,
                                                       int64_t from, int64_t to, int64_t d);
// The incident that cost the most: the most lost rounds (an outage loses
// all of its rounds), then the longest, then the higher p95, then the
// first. A short recent pair of lost rounds is no worse than a long
// stretch of loss because its percentage is higher.
std::optional<model::Incident> worstIncident(const std::vector<model::Incident>& list);

// "2.5 s" for intervals between 1 and 60 s that are not whole seconds, else
// humanDuration.
std::string intervalText(int64_t ms);
// "–" when the hop answered nothing, else the value with one decimal.
std::string numOrDash(double v, const model::Hop& h);
// "AS64500 Example Net", "AS64500" or "".
std::string asText(const model::Hop& h);
// The grid step of a latency axis whose four steps reach at least `peak`
// ms: 1, 2, 2.5 or 5 × a power of ten, never below 0.01 (a LAN path of 0.12 ms
// gets lines at 0.05, 0.1, 0.15 and 0.2).
double latencyStep(double peak);
// A grid line's value with as many decimals as its step needs, no
// trailing zeros: 0.15 for step 0.05, 12.5 for step 12.5, 20 for step 5.
std::string tickText(double v, double step);

// Outside text for HTML: &, ', <, >, " escaped; line breaks and other
// control characters become blanks.
std::string htmlEsc(std::string_view s);
// Outside text for Markdown: every punctuation character that Markdown or
// HTML gives a meaning to is backslash-escaped and line breaks become
// blanks, so the text renders literally, inline and in table cells.
std::string mdEsc(std::string_view s);

// A time slot of one timeline point (Unix ms).
struct pointSlot {
  int64_t from = 0, to = 0;
  const model::Point* p = nullptr;
  bool joined = false;  // continues into the next slot
};
std::vector<pointSlot> pointSlots(const std::vector<model::Point>& points, int64_t windowEnd,
                                  int64_t step);
// The inline SVG of one timeline over [from, to).
std::string svgTimeline(const std::vector<model::Point>& points, int64_t from, int64_t to,
                        double lossScale, const std::vector<model::Incident>& incidents,
                        int64_t step);
// Where the timelines' time axis ends: the end of the last slot with data
// in any of them, so that the line reaches the axis' end; `to` when none
// has data. Never after `to`.
int64_t chartEnd(const std::vector<reportTimeline>& timelines, int64_t from, int64_t to);
// At most 80 characters, one per group of points: a block of eight heights
// by peak latency, "×" when all was lost, a blank without data.
std::string sparkline(const std::vector<model::Point>& points, int64_t windowEnd, int64_t step);

}  // namespace tarnd::core
