// The Markdown report: the same sections as the HTML one, with sparklines
// in place of the drawings. Every outside text goes through mdEsc so that
// a hostile name cannot add markup, links or lines.
#include <fmt/format.h>

#include "core/report/report.h"
#include "core/report/report_parts.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

using namespace report_parts;

// Writes one hop table, header first, so an empty list still gives the heading rows. The header
// has thirteen columns, five of text and eight right-aligned figures. A column added to it needs
// an alignment cell, a placeholder and an argument at the same position.
void mdTrace(std::string& out, reportData& r, const std::vector<model::Hop>& hops) {
  out +=
      "| Hop | Address | Name | Network | Assessment | Rounds | Loss | Avg | Min | Max | p50 | p95 "
      "| Jitter |\n|---|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const model::Hop& h : hops) {
    // A hop without an address gets fixed wording here, so the redactor is called just for hops
    // that have one.
    std::string addr = h.IP.empty() ? "no reply" : r.red.ip(std::string_view(h.IP));
    out += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n",
                       h.Dst ? "Destination" : std::to_string(h.TTL), mdEsc(addr),
                       mdEsc(hopName(r, h)), mdEsc(asText(h)), mdEsc(h.Tag), groupDigits(h.Count),
                       fmtPct(h.PL), numOrDash(h.Avg, h), numOrDash(h.Min, h), numOrDash(h.Max, h),
                       numOrDash(h.P50, h), numOrDash(h.P95, h), numOrDash(h.Jitter, h));
  }
}

// Text inside the code fence is shown as it stands: only line breaks and
// backticks (which could close the fence) are taken out.
std::string fenced(std::string_view s) {
  std::string out;
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
  // there, count as below 32 and be blanked.
  for (char c : s) out += (static_cast<unsigned char>(c) < 32 || c == '`') ? ' ' : c;
  return out;
}

// Left-aligned in `width` characters (code points, not bytes).
std::string padRight(std::string s, size_t width) {
  size_t chars = 0;
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are not counted, so "é" with its
  // two bytes adds one.
  for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  // Text that is already wider comes back uncut. The test also keeps the unsigned subtraction from
  // wrapping round to a huge fill length.
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

}  // namespace

// Builds one complete report by appending its sections in reading order. r.d and r.d->snap must be
// set, as both are dereferenced throughout. The result ends with a line break, which markdownGroup
// relies on when it strings reports together.
std::string markdown(reportData& r) {
  const model::Diagnosis& dg = r.dg;
  std::string out;
  out.reserve(32 * 1024);
  out += fmt::format("# Connection report: {}\n\n", mdEsc(r.name));
  out += fmt::format("Destination {} · {} · generated {} by Tarnlight {}\n\n",
                     mdEsc(r.red.ip(r.d->snap->dst)), windowText(r), generatedText(r),
                     mdEsc(r.version));
  // Redaction runs before escaping, so the redactor sees addresses as they were written and not
  // with escape characters inside. The title comes from a fixed table and needs no escaping.
  out += fmt::format("## {} (confidence: {})\n\n{}\n\n", verdictTitle(dg.Verdict),
                     mdEsc(dg.Confidence), mdEsc(r.red.text(dg.Headline)));
  // Without a named owner the whole line is dropped. The address shown is that of the segment's
  // far end, ToIP.
  if (dg.Suspect && !dg.Suspect->Owner.empty()) {
    const model::Segment& s = *dg.Suspect;
    out += fmt::format("**Where:** hop {} → hop {} ({}) — {}\n\n", s.FromTTL, s.ToTTL,
                       mdEsc(r.red.ip(std::string_view(s.ToIP))), mdEsc(r.red.text(s.Owner)));
  }
  out += "## Evidence\n\n";
  // A missing list counts as empty, which leaves the heading without bullets. The temporary from
  // value_or is gone before the loop body runs; that works because redactedList returns a new
  // vector and not a reference into its argument.
  for (const std::string& s : redactedList(r, dg.Evidence.value_or(std::vector<std::string>{}))) {
    out += "- " + mdEsc(s) + "\n";
  }
  // Unlike Evidence and Next steps, this heading appears only when there is something under it.
  if (!dg.Gaps.empty()) {
    out += "\n## What limits this conclusion\n\n";
    for (const std::string& s : redactedList(r, dg.Gaps)) out += "- " + mdEsc(s) + "\n";
  }
  out += "\n## Next steps\n\n";
  int n = 0;
  for (const std::string& s : redactedList(r, dg.NextSteps.value_or(std::vector<std::string>{}))) {
    out += fmt::format("{}. {}\n", ++n, mdEsc(s));
  }

  out += "\n## Incidents\n\n";
  const std::vector<model::Incident> incidents = dg.Incidents.value_or(std::vector<model::Incident>{});
  if (incidents.empty()) {
    out += "No incidents.\n";
  } else {
    out +=
        "| Start | End | Duration | Kind | Loss | p50 | p95 | Jitter | Rounds | Route change |\n"
        "|---|---|---|---|---:|---:|---:|---:|---:|---|\n";
    for (const model::Incident& i : incidents) {
      out += "|";
      // incidentCells must return its ten cells in the order of the header above, since nothing
      // here ties a cell to its column.
      for (const std::string& c : incidentCells(r, i)) out += " " + mdEsc(c) + " |";
      out += "\n";
    }
  }

  // The fence gives fixed-width text, so the sparklines line up. Escapes would show literally
  // inside it, which is why titles go through fenced and not mdEsc.
  out += "\n## Timelines (peak latency per slot; × = all lost)\n\n```\n";
  for (const reportTimeline& t : r.timelines) {
    out += padRight(fenced(t.title), 28) + " " + sparkline(t.points, r.d->to, r.step) + "\n";
  }
  out += "```\n";

  // worstInc is dereferenced for the heading, so hops alone are not enough to write this section.
  if (!r.worst.empty() && r.worstInc) {
    out += "\n## Trace during the worst incident (" + incSpan(r, *r.worstInc) + ")\n\n";
    mdTrace(out, r, r.worst);
  }
  if (!r.base.empty()) {
    out += "\n## Trace during a clean period (" + baseSpan(r) + ")\n\n";
    mdTrace(out, r, r.base);
  }
  out += "\n## Trace over the whole window\n\n";
  mdTrace(out, r, r.full);

  out += "\n## Test conditions\n\n";
  for (const auto& [label, value] : conditions(r)) {
    out += fmt::format("- **{}:** {}\n", mdEsc(label), mdEsc(value));
  }

  // The heading reads as in the HTML report.
  out += "\n## Plain ping\n\n- " + mdEsc(plainPing(r)) + "\n";
  // With an empty heading the direct pings simply continue the bullet list begun by the plain ping
  // sentence.
  if (std::string heading = directHeading(r); !heading.empty()) out += "\n## " + heading + "\n\n";
  for (const std::string& s : directPings(r)) out += "- " + mdEsc(s) + "\n";

  out += fmt::format("\n## Why loss at intermediate hops is excluded\n\n{}\n", kWhyExcluded);
  if (r.red.on()) {
    out +=
        "\n_Privacy: local addresses are replaced by lan-N, public addresses keep only their first "
        "half, host names are removed._\n";
  }
  return out;
}

// Writes the comparison of the destinations first and then each full report. rs must hold at least
// one report, because front() is undefined on an empty vector.
std::string markdownGroup(const model::GroupDiagnosis& g, std::vector<reportData>& rs) {
  // The shared part takes its window, version and redactor from the first report. It is a
  // reference, so that report later uses the same redactor object.
  reportData& first = rs.front();
  std::string out;
  out += fmt::format("# Connection report: {} destinations\n\n", rs.size());
  out += fmt::format("{} · generated {} by Tarnlight {}\n\n", windowText(first), generatedText(first),
                     mdEsc(first.version));
  out += fmt::format("## All destinations together: {} (confidence: {})\n\n{}\n\n",
                     groupVerdictTitle(g.Verdict), mdEsc(g.Confidence), mdEsc(first.red.text(g.Headline)));
  if (g.Suspect && !g.Suspect->Owner.empty()) {
    const model::Segment& s = *g.Suspect;
    out += fmt::format("**Shared segment:** hop {} → hop {} ({}) — {}\n\n", s.FromTTL, s.ToTTL,
                       mdEsc(first.red.ip(std::string_view(s.ToIP))), mdEsc(first.red.text(s.Owner)));
  }
  out += "| Destination | Own verdict | Shows the shared problem | Headline |\n|---|---|---|---|\n";
  for (const model::GroupMember& m : g.Targets) {
    out += fmt::format("| {} | {} | {} | {} |\n", mdEsc(first.red.text(m.Label)), mdEsc(m.Verdict),
                       m.Shared ? "yes" : "no", mdEsc(first.red.text(m.Headline)));
  }
  // Appends a section to out, or nothing at all, heading included, for an empty list. Numbering
  // starts again at 1 with each call.
  auto items = [&](std::string_view title, const std::vector<std::string>& list, bool numbered) {
    if (list.empty()) return;
    out += fmt::format("\n### {}\n\n", title);
    int n = 0;
    for (const std::string& s : redactedList(first, list)) {
      out += numbered ? fmt::format("{}. {}\n", ++n, mdEsc(s)) : fmt::format("- {}\n", mdEsc(s));
    }
  };
  items("Evidence", g.Evidence, false);
  items("What limits this conclusion", g.Gaps, false);
  items("Next steps", g.NextSteps, true);
  // The blank line before the dashes is needed: directly under a line of text, Markdown would read
  // them as the underline of a heading.
  for (reportData& r : rs) out += "\n---\n\n" + markdown(r);
  return out;
}

}  // namespace tarnd::core
