/*
 * Turns a filled reportData into the sentences, labels and table cells that a report writer puts
 * into its layout. Addresses, notes and diagnosis sentences pass through r.red on the way, and hop
 * names are dropped while redaction is on. A window may begin with rollup data and end with single
 * rounds; rollupEnd marks the border. Times from the coarse part are cut to minutes and prefixed
 * with "about", while the others keep the clock layout of r.tt. The functions keep no state
 * between calls, but r.d and r.d->snap must be set for those that read the window or the
 * configuration.
 */
#include "core/report/report_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/text/number_text.h"
#include "core/text/wall_text.h"

namespace tarnd::core::report_parts {
namespace {

constexpr WallLayout kDayMinutes{DateLayout::kLongDate, ClockLayout::kMinutes};

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An interval of zero or less counts as not set and is replaced by the default.
int64_t intervalMs(const reportData& r) {
  int64_t ms = r.d->snap->t.IntervalMs;
  return ms > 0 ? ms : model::kDefaultIntervalMs;
}

// Unix ms at which the rollup data of the window ends; 0 without rollups.
int64_t rollupEnd(const reportData& r) {
  // Takes the last part as the latest one, so parts must be in time order. The factor turns the
  // seconds of to() into milliseconds.
  return r.d->parts.empty() ? 0 : r.d->parts.back().to() * 1000;
}

// Works on a copy, so r.tt keeps its own clock layout for the exact times while the other settings
// carry over.
TimeText minutesOf(const TimeText& tt) {
  TimeText m = tt;
  m.clock = ClockLayout::kMinutes;
  return m;
}

}  // namespace

std::string verdictTitle(std::string_view v) {
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {model::kVerdictClean, "No path problem"},
      {model::kVerdictRateLimitedOnly, "No path problem (router rate limiting only)"},
      {model::kVerdictLocal, "Problem on your own network"},
      {model::kVerdictISP, "Problem inside your ISP's network"},
      {model::kVerdictPeering, "Problem where your ISP hands over to another network"},
      {model::kVerdictTransit, "Problem in a transit network"},
      {model::kVerdictDestination, "Problem at the destination"},
      {model::kVerdictOutageLocal, "Local outage"},
      {model::kVerdictOutageUpstream, "Upstream outage"},
      {model::kVerdictInsufficient, "Not enough data"},
  };
  for (auto [k, title] : kTitles) {
    if (k == v) return std::string(title);
  }
  // An unknown verdict gives an empty title and no error, so a new verdict constant needs a row in
  // the table above.
  return "";
}

// Whatever is not one of the three named verdicts gets the last title, so this never returns an
// empty text, unlike verdictTitle.
std::string groupVerdictTitle(std::string_view v) {
  if (v == model::kGroupShared) return "One problem shared by several destinations";
  if (v == model::kGroupSeparate) return "Problems of single destinations, not of the shared path";
  if (v == model::kGroupClean) return "No path problem on any destination";
  return "Not enough data to compare the destinations";
}

std::string windowText(const reportData& r) {
  // The zone text gets both ends because the UTC offset can change inside the window.
  WallTime from = FromUnixMillis(r.d->from), to = FromUnixMillis(r.d->to);
  return WallText(from, kDayMinutes) + " – " + WallText(to, kDayMinutes) + " · " +
         ZoneText(from, to);
}

std::string generatedText(const reportData& r) {
  const Zone& z = Zone::Local();
  std::string s = WallText(r.generated, kDayMinutes);
  // The window's end is exclusive, so one millisecond is taken off to ask for the offset of its
  // last moment. If the clocks change exactly at the end, asking at the end itself would give the
  // new offset.
  WallTime lastOfWindow = FromUnixMillis(r.d->to - 1);
  // The zone is named only when it differs from the one at the window's end; otherwise the time
  // reads like the window text.
  if (z.OffsetAt(r.generated) == z.OffsetAt(lastOfWindow)) return s;
  return s + " " + zoneName(r.generated);
}

// Rows are shown in the order they are added here. The gateway row is left out when no gateway is
// known, while the last row is always present, either as the notes or as "not recorded".
std::vector<std::pair<std::string, std::string>> conditions(reportData& r) {
  const model::Config& cfg = r.d->snap->cfg;
  std::vector<std::pair<std::string, std::string>> rows;
  std::string conn = r.network.Kind == "wifi"       ? "Wi-Fi"
                     : r.network.Kind == "ethernet" ? "wired (Ethernet)"
                                                    : "unknown";
  if (r.network.VPN) conn += ", VPN active";
  rows.emplace_back("Connection", conn);
  std::string probe = upper(cfg.Protocol);
  // Ports are mentioned for TCP and UDP alone; the remaining branch words the probe as ICMP echo.
  if (cfg.Protocol == model::kProtocolTCP) {
    probe += fmt::format(" SYN to port {}", cfg.Port);
  } else if (cfg.Protocol == model::kProtocolUDP) {
    probe += fmt::format(" to ports {}–{}", cfg.Port, cfg.PortEnd);
  } else {
    probe += " echo (the same packets as the ping command)";
  }
  if (cfg.Paris) probe += ", Paris (fixed flow)";
  rows.emplace_back("Probe", probe);
  rows.emplace_back("Interval", intervalText(intervalMs(r)));
  rows.emplace_back("Packet size", fmt::format("{} bytes", cfg.Size));
  rows.emplace_back("Timeout", fmt::format("{} ms", cfg.TimeoutMs));
  int64_t summarised = 0;
  // Rounds known only through summaries are not in r.d->rounds, so they are added up separately.
  // With 200 single rounds and 700 summarised ones the row reads "900 (700 of them from the
  // summaries)".
  for (const model::SummaryPart& p : r.dg.Summarised) summarised += p.Rounds;
  const auto raw = static_cast<int64_t>(r.d->rounds.size());
  rows.emplace_back("Rounds analysed",
                    summarised > 0 ? fmt::format("{} ({} of them from the summaries)",
                                                 groupDigits(raw + summarised),
                                                 groupDigits(summarised))
                                   : groupDigits(raw));
  rows.emplace_back("Engine", fmt::format("Tarnlight {} ({})", r.version, r.mode));
  if (!r.network.Gateway.empty()) rows.emplace_back("Default gateway", r.red.ip(r.network.Gateway));
  if (!r.notes.empty()) {
    // The notes are free text and may contain addresses, so they are redacted like the diagnosis
    // sentences.
    rows.emplace_back("Tester's notes", r.red.text(r.notes));
  } else {
    rows.emplace_back("Other devices idle / router rebooted", "not recorded");
  }
  return rows;
}

std::string plainPing(const reportData& r) {
  const model::Hop& d = r.dg.Dest;
  const std::string& proto = r.d->snap->cfg.Protocol;
  std::string figures = fmt::format("{} sent, {} lost ({}), average {} over the whole window.",
                                    groupDigits(d.Count),
                                    groupDigits(d.Lost), fmtPct(d.PL), fmtMs(d.Avg));
  // An empty protocol counts as ICMP. The figures come from the diagnosed destination hop and are
  // the same in both wordings.
  if (proto == model::kProtocolICMP || proto.empty()) {
    return "The destination was probed with ordinary ICMP echo requests, the same packets as the "
           "ping command: " + figures;
  }
  return fmt::format("The destination was probed with {} packets: {}", upper(proto), figures);
}

std::vector<std::string> directPings(reportData& r) {
  std::vector<std::string> out;
  for (const model::Hop& h : r.direct) {
    // Each hop in r.direct must have Direct set. h holds the loss of the traceroute replies and dp
    // that of the direct pings, and the sentence sets the two against each other.
    const model::Hop& dp = *h.Direct;
    out.push_back(fmt::format(
        "Direct pings to hop {} ({}): {} sent, {} lost, average {} — compared with {} lost in its "
        "traceroute replies.",
        h.TTL, r.red.ip(std::string_view(h.IP)), groupDigits(dp.Count), fmtPct(dp.PL),
        fmtMs(dp.Avg), fmtPct(h.PL)));
  }
  return out;
}

// Without rollups the direct pings cover the same window as the rest, so no heading is needed.
// With them, the span starts where the rollups end, because only the rounds carry direct pings.
std::string directHeading(const reportData& r) {
  if (r.d->parts.empty() || r.direct.empty()) return "";
  return "Direct pings to hops, " +
         minutesOf(r.tt).Span(FromUnixMillis(rollupEnd(r)), FromUnixMillis(r.d->to)) +
         " (they are kept with the rounds)";
}

std::string incStart(const reportData& r, const model::Incident& i) {
  DateLayout date = r.tt.years ? DateLayout::kLongDate : DateLayout::kShortDate;
  // A Resolution above zero marks times known only roughly, so seconds would claim too much
  // precision.
  if (i.Resolution > 0) return "about " + WallText(i.Start, {date, ClockLayout::kMinutes});
  return WallText(i.Start, {date, r.tt.clock});
}

std::string incEnd(const reportData& r, const model::Incident& i) {
  if (i.Resolution > 0) return "about " + minutesOf(r.tt).Until(i.Start, i.End);
  return r.tt.Until(i.Start, i.End);
}

// Follows the same rule as incStart and incEnd, so a heading agrees with the incident's table row.
std::string incSpan(const reportData& r, const model::Incident& i) {
  if (i.Resolution > 0) return "about " + minutesOf(r.tt).Span(i.Start, i.End);
  return r.tt.Span(i.Start, i.End);
}

std::string baseSpan(const reportData& r) {
  WallTime from = FromUnixMillis(r.baseFrom), to = FromUnixMillis(r.baseTo);
  // The period carries no resolution of its own, so its start is compared with the rollup border.
  // A period that crosses the border also counts as approximate. Without rollups the border is 0
  // and the times stay exact.
  if (r.baseFrom < rollupEnd(r)) return "about " + minutesOf(r.tt).Span(from, to);
  return r.tt.Span(from, to);
}

std::string hopName(const reportData& r, const model::Hop& h) {
  // Redaction drops the alias as well as the name, since either could identify a host.
  if (r.red.on()) return "";
  return h.Alias.empty() ? h.Name : h.Alias;
}

std::vector<std::string> incidentCells(const reportData& r, const model::Incident& i) {
  return {incStart(r, i),
          incEnd(r, i),
          humanDuration(i.End - i.Start),
          i.Kind,
          fmtPct(i.PL),
          fmtMs(i.P50),
          fmtMs(i.P95),
          fmtMs(i.Jitter),
          groupDigits(i.Count),
          i.Route ? "yes" : ""};
}

// Keeps order and length, and returns copies, so callers may pass a temporary list.
std::vector<std::string> redactedList(reportData& r, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(r.red.text(s));
  return out;
}

}  // namespace tarnd::core::report_parts
