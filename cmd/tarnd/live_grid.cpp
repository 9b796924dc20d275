/*
 * Builds the text of one terminal frame from already gathered trace data, without touching the
 * terminal itself. liveFrame writes the key line and the errors, then hands each target to
 * writeTarget, which appends a title line and an aligned hop table to the same string. Text that
 * may carry control characters, such as host names and errors, goes through termText on the way
 * in.
 */
#include "live_grid.h"

#include <fmt/format.h>

#include <algorithm>

#include "column_aligner.h"
#include "core/text/time_text.h"
#include "model/utf8.h"
#include "term_text.h"

namespace tarnd::cli {
namespace {

// Counts decoded characters, not bytes, so "é" is one column although it takes two bytes. The loop
// ends because each decoded rune removes its bytes from the front.
size_t width(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(model::DecodeRune(s).size);
    ++n;
  }
  return n;
}

// An empty IP means no address is known for the hop, and it gives "*" even when names are on. A
// hop without a name falls back to its address.
std::string hostOf(const model::Hop& h, bool names) {
  if (h.IP.empty()) return "*";
  if (names && !h.Name.empty()) return termText(h.Name);
  return h.IP;
}

// Picks the rows first, then measures the host column over just those rows, so a dropped hop
// cannot widen the table.
void writeTarget(std::string& out, const LiveTarget& t, const LiveView& view, WallTime now) {
  std::string title = t.target.Label.empty()
                          ? t.target.Address
                          : fmt::format("{} ({})", t.target.Label, t.target.Address);
  out += fmt::format("\n{}  {}  rounds {}{}\n", termText(title),
                     core::NewTimeText(view.since, now).Until(view.since, now), t.trace.SampleCount,
                     view.paused ? "  (paused)" : "");
  std::vector<const model::Hop*> rows;
  if (t.trace.Route) {
    for (const model::Hop& h : *t.trace.Route) {
      if (t.end && !keptBeforeEnd(h, *t.end)) continue;
      rows.push_back(&h);
    }
  }
  // Host names read left to right: the column is padded on the right.
  size_t hostWidth = width("Host");
  for (const model::Hop* h : rows) hostWidth = std::max(hostWidth, width(hostOf(*h, view.names)));
  // The subtraction is unsigned, so `s` must not be wider than hostWidth. That holds because
  // hostWidth is the maximum over "Host" and the same hostOf strings passed here.
  auto left = [&](std::string s) { return s + std::string(hostWidth - width(s), ' '); };

  ColumnAligner table;
  table.Write(fmt::format(
      "Hop\t{}\tLoss %\tSent\tLast ms\tAvg ms\tBest ms\tWorst ms\tJitter ms\t\n", left("Host")));
  for (const model::Hop* hp : rows) {
    const model::Hop& h = *hp;
    const bool sent = h.Count > 0;
    // Loss and sent count need only one probe, while the times also need an answer: 4 sent and 4
    // lost shows 100.0 and 4, then "-" for each time.
    const bool answered = sent && h.Lost < h.Count;
    auto ms = [&](double v) { return answered ? liveMillis(v) : std::string("-"); };
    // The mark goes into a tenth cell that has no heading, on the hop where the path ended. The
    // destination row does not get one.
    std::string mark = t.end && !h.Dst && h.TTL == t.end->ttl ? " " + t.end->mark : "";
    // A negative Cur prints "-" in the last-time column even when earlier answers fill the other
    // times.
    table.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n",
                            h.Dst ? std::string("dst") : std::to_string(h.TTL),
                            left(hostOf(h, view.names)),
                            sent ? fmt::format("{:.1f}", h.PL) : std::string("-"),
                            sent ? std::to_string(h.Count) : std::string("-"),
                            answered && h.Cur >= 0 ? liveMillis(h.Cur) : std::string("-"),
                            ms(h.Avg), ms(h.Min), ms(h.Max), ms(h.Jitter), mark));
  }
  out += table.Render();
}

}  // namespace

std::string liveMillis(double ms) {
  // The limit is 0.9995 because three decimals would round anything from there up to "1.000". So
  // 0.9994 gives "0.999" and 0.9996 gives "1.0".
  return ms < 0.9995 ? fmt::format("{:.3f}", ms) : fmt::format("{:.1f}", ms);
}

std::string liveFrame(const std::vector<LiveTarget>& targets, const LiveView& view, WallTime now) {
  std::string out =
      fmt::format("tarnd trace   keys: q quit  p {}  r reset figures  n {}\n",
                  view.paused ? "resume" : "pause", view.names ? "addresses" : "names");
  for (const std::string& e : view.errors) out += "error: " + termText(e) + "\n";
  for (const LiveTarget& t : targets) writeTarget(out, t, view, now);
  return out;
}

}  // namespace tarnd::cli
