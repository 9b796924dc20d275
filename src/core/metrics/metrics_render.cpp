/*
 * Turns one snapshot of counters, targets and alerts into Prometheus text. RenderMetrics adds the
 * global figures first, then addTarget decodes each target's packed rounds and adds its series,
 * and the alerts come last in sorted order. All samples go through seriesSet, which collects lines
 * per family, because samples arrive target by target while the format wants each family in one
 * block. The snapshot is only read.
 */
#include "core/metrics/metrics_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include "core/metrics/prom_text.h"
#include "model/hop.h"

namespace tarnd::core {
namespace {

struct family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// The values index both kFamilyTable and seriesSet::lines_. kFamilies must stay last, as it is the
// number of families.
enum familyIndex {
  kSent, kCoalesced, kPps, kOverscheduled, kPending, kRounds, kRouteChanges, kUp,
  kLoss, kRtt, kRttP95, kJitter, kMos, kAlertFiring, kFamilies
};

// Rows must follow the order of familyIndex. A missing row would still compile and leave the last
// family with an empty name.
constexpr std::array<family, kFamilies> kFamilyTable = {{
    {"tarnlight_probes_sent_total", "counter", "Probes sent since the engine started."},
    {"tarnlight_probes_coalesced_total", "counter", "Probes saved by shared-hop coalescing."},
    {"tarnlight_pps", "gauge", "Probes per second over the last seconds."},
    {"tarnlight_overscheduled_total", "counter",
     "Rounds skipped or delayed because the probe rate limit was reached."},
    {"tarnlight_pending", "gauge", "Probes waiting for a send slot."},
    {"tarnlight_rounds_total", "counter", "Rounds recorded since the engine started."},
    {"tarnlight_route_changes_total", "counter", "Route changes recorded for the target."},
    {"tarnlight_up", "gauge", "1 when the destination answered the newest round."},
    {"tarnlight_loss_ratio", "gauge", "Share of probes lost over the last minute."},
    {"tarnlight_rtt_ms", "gauge", "Average round-trip time over the last minute."},
    {"tarnlight_rtt_p95_ms", "gauge", "95th percentile round-trip time over the last minute."},
    {"tarnlight_jitter_ms", "gauge",
     "Mean absolute difference of consecutive round trips over the last minute."},
    {"tarnlight_mos", "gauge", "Estimated MOS (ICMP) of the destination over the last minute."},
    {"tarnlight_alert_firing", "gauge", "1 while the alert is firing."},
}};

// The sample lines of every family, written out in order of first sample.
class seriesSet {
 public:
  void add(familyIndex f, std::string_view labels, double value) {
    // Must run before the line is appended: an empty string is what marks a family's first sample.
    // Families without samples never enter order_ and so print no HELP or TYPE.
    if (lines_[f].empty()) order_.push_back(f);
    std::string& out = lines_[f];
    out += kFamilyTable[f].name;
    if (!labels.empty()) {
      out += '{';
      out += labels;
      out += '}';
    }
    out += ' ';
    out += promFloat(value);
    out += '\n';
  }

  std::string text() const {
    std::string out;
    for (familyIndex f : order_) {
      const family& fam = kFamilyTable[f];
      fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", fam.name, fam.help,
                     fam.name, fam.type);
      out += lines_[f];
    }
    return out;
  }

 private:
  std::array<std::string, kFamilies> lines_;
  std::vector<familyIndex> order_;
};

std::string label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, promLabel(value));
}

// 1 when the newest round's last destination entry was answered.
double upValue(const csample& newest) {
  // Searches from the end, so the last destination entry decides if a round holds several. A round
  // without one counts as down.
  for (auto it = newest.hops.rbegin(); it != newest.hops.rend(); ++it) {
    if (it->dst()) return it->lost() ? 0 : 1;
  }
  return 0;
}

void addTarget(seriesSet& out, const metricsTarget& t) {
  // The target's id keeps the series apart when two targets share label and address.
  const std::string labels =
      label("target", t.label.empty() ? t.address : t.label) + "," + label("address", t.address) +
      "," + label("target_id", t.id);
  out.add(kRounds, labels, static_cast<double>(t.rounds));
  out.add(kRouteChanges, labels, static_cast<double>(t.routeChanges));
  // Without recent rounds a target reports only its two counters; there is no newest round to
  // decode.
  if (t.recent.empty()) return;
  csample newest;
  // Rounds are stored oldest first, so the last index is the newest.
  t.recent.decodeAt(t.recent.size() - 1, newest);
  out.add(kUp, labels, upValue(newest));

  TraceOptions opts;
  opts.finalOnly = t.finalOnly;
  traceAcc hops(t.routes, opts, t.recent.size());
  // Decodes the window round by round into the accumulator, so the unpacked rounds are not all
  // held at once.
  t.recent.forEach([&](const csample& round) { hops.add(round); });
  for (const model::Hop& h : hops.hops()) {
    if (h.Count < 1) continue;
    const std::string hopLabels =
        labels + "," + label("hop", h.Dst ? std::string("dst") : std::to_string(h.TTL)) + "," +
        label("ip", h.IP);
    // PL is a percentage and the family is a ratio: one loss in four rounds is 25, written as
    // 0.25.
    out.add(kLoss, hopLabels, model::RoundHalfAway(h.PL / 100, 3));
    // A hop whose probes were all lost keeps its loss ratio but gets no round-trip samples, where
    // a zero would read as a very fast reply.
    if (h.Count - h.Lost < 1) continue;
    out.add(kRtt, hopLabels, h.Avg);
    out.add(kRttP95, hopLabels, h.P95);
    out.add(kJitter, hopLabels, h.Jitter);
    // Labelled by target alone, since the figure describes the destination and not a hop.
    if (h.Dst) out.add(kMos, labels, h.MOS);
  }
}

}  // namespace

std::string RenderMetrics(const metricsSnap& snap) {
  seriesSet out;
  out.add(kSent, "", static_cast<double>(snap.sent));
  out.add(kCoalesced, "", static_cast<double>(snap.coalesced));
  out.add(kPps, "", snap.pps);
  out.add(kOverscheduled, "", static_cast<double>(snap.overscheduled));
  out.add(kPending, "", static_cast<double>(snap.pending));
  for (const metricsTarget& t : snap.targets) addTarget(out, t);

  // Sorting pointers leaves the constant snapshot untouched and copies no strings. They stay valid
  // because the snapshot outlives this call.
  std::vector<const metricsAlert*> alerts;
  for (const metricsAlert& a : snap.alerts) alerts.push_back(&a);
  std::sort(alerts.begin(), alerts.end(), [](const metricsAlert* a, const metricsAlert* b) {
    // Ordered by ids and hop, not by name, so the output does not depend on the order the engine
    // delivered.
    return std::tie(a->alertID, a->targetID, a->hop) < std::tie(b->alertID, b->targetID, b->hop);
  });
  for (const metricsAlert* a : alerts) {
    out.add(kAlertFiring,
            label("alert", a->name) + "," + label("target", a->targetID) + "," +
                label("hop", a->hop) + "," + label("alert_id", a->alertID),
            a->firing ? 1 : 0);
  }
  return out.text();
}

}  // namespace tarnd::core
