// The HTML report: one file with its style sheet and drawings inline, no
// script and no external resource, so it opens the same anywhere offline.
#include <fmt/format.h>

#include "core/report/report.h"
#include "core/report/report_parts.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

using namespace report_parts;

// The class names must match those the code below emits: v-* from verdictClass and
// groupVerdictClass, tag-* from hopTable. The text reaches fmt::format as an argument, not as the
// format string, so its braces are not doubled.
constexpr std::string_view kStyle = R"(
body{font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Helvetica,Arial,sans-serif;font-size:14px;color:#222;max-width:980px;margin:24px auto;padding:0 16px;line-height:1.45}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:17px;margin:26px 0 8px;padding-bottom:4px;border-bottom:1px solid #ddd}
h3{font-size:13px;margin:14px 0 4px;color:#444}
.meta{font-size:12px;color:#777;margin-bottom:16px}
.verdict{border:1px solid;border-radius:8px;padding:12px 14px;margin:12px 0}
.v-bad{background:#fdf0f0;border-color:#e9a8a8}
.v-ok{background:#eff9f1;border-color:#9fd4aa}
.v-unk{background:#fdf9e8;border-color:#e6d38a}
.verdict .t{font-weight:bold;font-size:16px}
.verdict .h{margin-top:4px}
table{width:100%;border-collapse:collapse;font-size:12.5px;margin:6px 0}
th,td{border:1px solid #e2e2e2;padding:3px 6px;text-align:left}
th{background:#f3f4f6}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
.tag{display:inline-block;border-radius:9px;padding:0 7px;font-size:11px;background:#eee}
.tag-suspect{background:#fbd5d5;color:#9b1c1c;font-weight:bold}
.tag-rate-limited{background:#e5e7eb;color:#555}
.tag-affected{background:#fde7c2;color:#8a5300}
.tag-ok{background:#d7f3de;color:#1d6b34}
.tag-insufficient{background:#f3f4f6;color:#999}
.note{background:#f6f7f8;border-left:4px solid #c8ccd2;padding:8px 12px}
.small{font-size:12px;color:#777}
svg.tl{display:block;width:100%;height:auto}
)";

// Escapes the items but not `tag`, which must be a plain element name. An empty list still writes
// the element, with nothing in it.
void list(std::string& out, std::string_view tag, const std::vector<std::string>& items) {
  out += fmt::format("<{}>", tag);
  for (const std::string& s : items) out += "<li>" + htmlEsc(s) + "</li>";
  out += fmt::format("</{}>\n", tag);
}

// The header row and the row format below both have 13 columns and must be changed together. `r`
// is not const because the redactor may hand out new aliases.
void hopTable(std::string& out, reportData& r, const std::vector<model::Hop>& hops) {
  out +=
      "<table><tr><th>Hop</th><th>Address</th><th>Name</th><th>Network</th><th>Assessment</th>"
      "<th class=\"n\">Rounds</th><th class=\"n\">Loss</th><th class=\"n\">Avg</th>"
      "<th class=\"n\">Min</th><th class=\"n\">Max</th><th class=\"n\">p50</th>"
      "<th class=\"n\">p95</th><th class=\"n\">Jitter</th></tr>\n";
  for (const model::Hop& h : hops) {
    // A hop without an address never reaches the redactor, so it uses up no alias.
    std::string addr = h.IP.empty() ? "no reply" : r.red.ip(std::string_view(h.IP));
    // The assessment serves twice, as the shown text and as the end of the class name. One without
    // its own rule in the style sheet still gets the grey look of .tag.
    std::string tag = h.Tag.empty() ? "" : fmt::format("<span class=\"tag tag-{0}\">{0}</span>", htmlEsc(h.Tag));
    // The destination row shows a word instead of its ttl. numOrDash prints a dash for a hop that
    // answered nothing, so a 0 is not taken for a very fast reply.
    out += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"n\">{}</td>"
        "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
        "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
        h.Dst ? "Destination" : std::to_string(h.TTL), htmlEsc(addr), htmlEsc(hopName(r, h)),
        htmlEsc(asText(h)), tag, groupDigits(h.Count), fmtPct(h.PL), numOrDash(h.Avg, h),
        numOrDash(h.Min, h), numOrDash(h.Max, h), numOrDash(h.P50, h), numOrDash(h.P95, h),
        numOrDash(h.Jitter, h));
  }
  out += "</table>\n";
}

// A verdict not listed here falls through to the red box, so a new harmless one has to be added by
// hand. Rate limiting alone counts as a good result.
std::string verdictClass(std::string_view v) {
  if (v == model::kVerdictClean || v == model::kVerdictRateLimitedOnly) return "v-ok";
  if (v == model::kVerdictInsufficient) return "v-unk";
  return "v-bad";
}

// Kept apart from verdictClass because a group has its own set of verdicts; here too, an unlisted
// one turns red.
std::string groupVerdictClass(std::string_view v) {
  if (v == model::kGroupClean) return "v-ok";
  if (v == model::kGroupInsufficient) return "v-unk";
  return "v-bad";
}

// The document's start, with the page title `title` (outside text).
std::string htmlHead(std::string_view title) {
  // The title is escaped here, so callers pass it raw; escaping it earlier would show "&amp;" to
  // the reader in place of "&".
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Connection report — {}</title><style>{}</style></head><body>\n",
      htmlEsc(title), kStyle);
}

// One target's report, from its title to its direct pings.
void htmlTarget(std::string& out, reportData& r) {
  const model::Diagnosis& dg = r.dg;
  // Aliases are numbered in the order addresses are met, so moving a section below, or adding a
  // redactor call, can change the numbers in the finished report.
  const std::string dst = r.red.ip(r.d->snap->dst);
  out += fmt::format("<h1>Connection report: {}</h1>\n", htmlEsc(r.name));
  out += fmt::format("<div class=\"meta\">Destination {} · {} · generated {} by Tarnlight {}</div>\n",
                     htmlEsc(dst), htmlEsc(windowText(r)), htmlEsc(generatedText(r)),
                     htmlEsc(r.version));
  std::string title = verdictTitle(dg.Verdict);
  // A verdict without a title is shown by its raw name. Outside text goes through the redactor
  // first and htmlEsc last: the redactor has to see the text unescaped, and what it puts in gets
  // escaped as well.
  out += fmt::format(
      "<div class=\"verdict {}\"><div class=\"t\">{} <small>(confidence: {})</small></div>"
      "<div class=\"h\">{}</div></div>\n",
      verdictClass(dg.Verdict), htmlEsc(title.empty() ? dg.Verdict : title),
      htmlEsc(dg.Confidence), htmlEsc(r.red.text(dg.Headline)));
  // The sentence ends with the owner of the link, so a suspect segment without one is left out.
  if (dg.Suspect && !dg.Suspect->Owner.empty()) {
    const model::Segment& s = *dg.Suspect;
    // Ttl 0 marks the near end of the first link, which is the testing machine itself and has no
    // hop address to show.
    std::string start = s.FromTTL == 0 ? "this computer"
                                       : fmt::format("hop {} ({})", s.FromTTL, r.red.ip(std::string_view(s.FromIP)));
    std::string end = fmt::format("hop {} ({})", s.ToTTL, r.red.ip(std::string_view(s.ToIP)));
    out += fmt::format("<p><b>Where:</b> the link from {} to {} — <b>{}</b>.</p>\n", htmlEsc(start),
                       htmlEsc(end), htmlEsc(r.red.text(s.Owner)));
  }
  out += "<h2>Evidence</h2>\n";
  // Evidence and next steps keep their headings even when absent or empty, while the limits and
  // patterns sections disappear when there is nothing to say.
  list(out, "ul", redactedList(r, dg.Evidence.value_or(std::vector<std::string>{})));
  if (!dg.Gaps.empty()) {
    out += "<h2>What limits this conclusion</h2>\n";
    list(out, "ul", redactedList(r, dg.Gaps));
  }
  if (!dg.Patterns.empty()) {
    out += "<p class=\"small\">Patterns: " + htmlEsc(patternsText(dg.Patterns)) + "</p>\n";
  }
  out += "<h2>Next steps</h2>\n";
  list(out, "ol", redactedList(r, dg.NextSteps.value_or(std::vector<std::string>{})));

  out += "<h2>Incidents</h2>\n";
  // One copy serves both the table and the drawings below, so the incidents marked there are the
  // ones listed here.
  const std::vector<model::Incident> incidents = dg.Incidents.value_or(std::vector<model::Incident>{});
  if (incidents.empty()) {
    out += "<p>No incidents: the destination stayed within its normal latency and loss.</p>\n";
  } else {
    out +=
        "<table><tr><th>Start</th><th>End</th><th>Duration</th><th>Kind</th><th class=\"n\">Loss</th>"
        "<th class=\"n\">p50</th><th class=\"n\">p95</th><th class=\"n\">Jitter</th>"
        "<th class=\"n\">Rounds</th><th>Route change</th></tr>\n";
    for (const model::Incident& i : incidents) {
      // The cells come in the order of the header row above and must match it in number.
      std::vector<std::string> c = incidentCells(r, i);
      out += "<tr>";
      for (size_t k = 0; k < c.size(); ++k) {
        // Columns 4 to 8, counted from 0, are Loss, p50, p95, Jitter and Rounds, whose headers are
        // right-aligned as well. A column added before them shifts this range.
        bool numeric = k >= 4 && k <= 8;
        out += fmt::format("<td{}>{}</td>", numeric ? " class=\"n\"" : "", htmlEsc(c[k]));
      }
      out += "</tr>\n";
    }
    out += "</table>\n";
  }

  out += "<h2>Timelines</h2>\n";
  // Worked out over all timelines at once, so they share one time axis and the same moment sits at
  // the same place in each drawing. If data stops early, the axis ends there and not at the
  // window's end.
  const int64_t end = chartEnd(r.timelines, r.d->from, r.d->to);
  for (const reportTimeline& t : r.timelines) {
    out += "<h3>" + htmlEsc(t.title) + "</h3>\n";
    // Goes in unescaped because it is finished markup, unlike the title above it.
    out += svgTimeline(t.points, r.d->from, end, r.d->snap->cfg.LossScale, incidents, r.step);
    out += "\n";
  }
  out +=
      "<p class=\"small\">Blue line: average round-trip time; light blue band: minimum to maximum "
      "(short spikes stay visible); red bars: packet loss; pink: incidents.</p>\n";

  // The heading needs the incident's span and the table needs rows, so the section appears only
  // when both are there.
  if (!r.worst.empty() && r.worstInc) {
    out += "<h2>Trace during the worst incident (" + htmlEsc(incSpan(r, *r.worstInc)) + ")</h2>\n";
    hopTable(out, r, r.worst);
  }
  // No rows means there is no clean period to compare with, and the section is dropped.
  if (!r.base.empty()) {
    out += "<h2>Trace during a clean period (" + htmlEsc(baseSpan(r)) + ")</h2>\n";
    hopTable(out, r, r.base);
  }
  out += "<h2>Trace over the whole window</h2>\n";
  hopTable(out, r, r.full);

  out += "<h2>Test conditions</h2>\n<table>";
  for (const auto& [label, value] : conditions(r)) {
    out += fmt::format("<tr><td style=\"width:240px\">{}</td><td>{}</td></tr>", htmlEsc(label),
                       htmlEsc(value));
  }
  out += "</table>\n";

  // The list opened here is left open on purpose. With a heading for the direct pings it is closed
  // and a new one begins; without one their lines join this list. Either way the tag after the
  // loop closes exactly one list.
  out += "<h2>Plain ping</h2>\n<ul><li>" + htmlEsc(plainPing(r)) + "</li>";
  if (std::string heading = directHeading(r); !heading.empty()) {
    out += "</ul>\n<h2>" + htmlEsc(heading) + "</h2>\n<ul>";
  }
  for (const std::string& s : directPings(r)) out += "<li>" + htmlEsc(s) + "</li>";
  out += "</ul>\n";
}

// Why the figures rest on the destination, and the document's end.
void htmlEnd(std::string& out, reportData& r) {
  // Closes body and html, so it must run once and after the last target. The explanation goes in
  // as it stands, without htmlEsc, and so has to be valid HTML.
  out += "<h2>Why loss at intermediate hops is excluded</h2>\n<div class=\"note\">";
  out += kWhyExcluded;
  out += "</div>\n<p class=\"small\">";
  // The sentence follows the redactor of the `r` passed in. In a group document that is the first
  // target's, which then speaks for all of them.
  out += r.red.on()
             ? "Privacy: local addresses are replaced by lan-N, public addresses keep only their "
               "first half, host names are removed."
             : "Addresses and names are shown in full.";
  out += " Generated locally; nothing was uploaded.</p>\n</body></html>\n";
}

}  // namespace

std::string html(reportData& r) {
  std::string out;
  out.reserve(64 * 1024);
  out += htmlHead(r.name);
  htmlTarget(out, r);
  htmlEnd(out, r);
  return out;
}

std::string htmlGroup(const model::GroupDiagnosis& g, std::vector<reportData>& rs) {
  std::string out;
  // Only a starting size, one share per target and one for the group part; the string grows if a
  // report is longer.
  out.reserve(64 * 1024 * (rs.size() + 1));
  out += htmlHead(fmt::format("{} destinations", rs.size()));
  out += fmt::format("<h1>Connection report: {} destinations</h1>\n", rs.size());
  // The reason `rs` must not be empty. The window, time and version printed for the group are this
  // target's, and its redactor handles the group's texts, so a local address has the same alias
  // there and in the first target's own section.
  reportData& first = rs.front();
  out += fmt::format("<div class=\"meta\">{} · generated {} by Tarnlight {}</div>\n",
                     htmlEsc(windowText(first)), htmlEsc(generatedText(first)), htmlEsc(first.version));
  out += "<h2>All destinations together</h2>\n";
  out += fmt::format(
      "<div class=\"verdict {}\"><div class=\"t\">{} <small>(confidence: {})</small></div>"
      "<div class=\"h\">{}</div></div>\n",
      groupVerdictClass(g.Verdict), htmlEsc(groupVerdictTitle(g.Verdict)), htmlEsc(g.Confidence),
      htmlEsc(first.red.text(g.Headline)));
  // Same rule as for a single target: without an owner there is no sentence.
  if (g.Suspect && !g.Suspect->Owner.empty()) {
    const model::Segment& s = *g.Suspect;
    std::string start = s.FromTTL == 0 ? "this computer"
                                       : fmt::format("hop {} ({})", s.FromTTL, first.red.ip(std::string_view(s.FromIP)));
    std::string end = fmt::format("hop {} ({})", s.ToTTL, first.red.ip(std::string_view(s.ToIP)));
    out += fmt::format("<p><b>Shared segment:</b> the link from {} to {} — <b>{}</b>.</p>\n",
                       htmlEsc(start), htmlEsc(end), htmlEsc(first.red.text(s.Owner)));
  }
  out += "<table><tr><th>Destination</th><th>Own verdict</th><th>Shows the shared problem</th>"
         "<th>Headline</th></tr>\n";
  // Label and headline can carry addresses or names and go through the redactor; the member's
  // verdict is printed by its raw name, without a title.
  for (const model::GroupMember& m : g.Targets) {
    out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                       htmlEsc(first.red.text(m.Label)), htmlEsc(m.Verdict), m.Shared ? "yes" : "no",
                       htmlEsc(first.red.text(m.Headline)));
  }
  out += "</table>\n<h3>Evidence</h3>\n";
  list(out, "ul", redactedList(first, g.Evidence));
  if (!g.Gaps.empty()) {
    out += "<h3>What limits this conclusion</h3>\n";
    list(out, "ul", redactedList(first, g.Gaps));
  }
  out += "<h3>Next steps</h3>\n";
  list(out, "ol", redactedList(first, g.NextSteps));
  for (reportData& r : rs) {
    out += "<hr>\n";
    // Each target uses its own redactor and starts with its own h1, so the sections read like
    // separate reports inside one page.
    htmlTarget(out, r);
  }
  htmlEnd(out, first);
  return out;
}

}  // namespace tarnd::core
