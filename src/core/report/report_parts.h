// Texts shared by the HTML and the Markdown report: the sentences and rows
// both documents show, built from a filled reportData. Internal to the
// report writers. Returned texts are unescaped; the writer escapes them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/report/report.h"

namespace tarnd::core::report_parts {

std::string verdictTitle(std::string_view verdict);
// The title of a group verdict ("shared", "separate", "clean", "insufficient").
std::string groupVerdictTitle(std::string_view verdict);
std::string windowText(const reportData& r);
std::string generatedText(const reportData& r);
// (label, value) rows of the test conditions.
std::vector<std::pair<std::string, std::string>> conditions(reportData& r);
std::string plainPing(const reportData& r);
std::vector<std::string> directPings(reportData& r);
std::string directHeading(const reportData& r);
std::string incStart(const reportData& r, const model::Incident& i);
std::string incEnd(const reportData& r, const model::Incident& i);
std::string incSpan(const reportData& r, const model::Incident& i);
std::string baseSpan(const reportData& r);
// The name column of a hop table.
std::string hopName(const reportData& r, const model::Hop& h);
// The cells of one incident row: start, end, duration, kind, loss, p50,
// p95, jitter, rounds, route change.
std::vector<std::string> incidentCells(const reportData& r, const model::Incident& i);
// The sentences of the diagnosis passed through the redactor.
std::vector<std::string> redactedList(reportData& r, const std::vector<std::string>& list);

inline constexpr std::string_view kWhyExcluded =
    "Routers answer traceroute probes with their own processor, at low priority and often under a "
    "rate limit (typically one reply per second). Loss or delay that appears at one hop but not at "
    "the hops after it is that de-prioritisation, not loss of your traffic: packets that pass "
    "through the router are forwarded in hardware and arrive fine, as the later hops show. This "
    "report therefore only counts loss that starts at a hop and continues through every later hop "
    "to the destination.";

}  // namespace tarnd::core::report_parts
