// The driver of the diagnosis: the fixed order of its steps and the
// verdicts for windows without enough data.
#include "core/diagnosis/diagnose.h"

#include <algorithm>
#include <cctype>

#include "core/diagnosis/dctx.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

constexpr std::string_view kRunLonger = "Let the trace run for at least 10 minutes, then diagnose again.";

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The target's label, with the destination address behind it when that
// differs.
std::string Label(const diagInput& in) {
  std::string label = in.target.Label.empty() ? in.target.Address : in.target.Label;
  if (in.dst.valid()) {
    std::string ip = in.dst.ToString();
    if (ip != label) label += " (" + ip + ")";
  }
  return label;
}

void Insufficient(dctx& c, std::string headline) {
  c.dg.Verdict = model::kVerdictInsufficient;
  c.dg.Confidence = model::kConfidenceLow;
  c.dg.Headline = std::move(headline);
}

// Whether any hop in front of the destination answered at all.
bool AnyHopAnswered(const dctx& c) {
  // `at` throws for a missing key, so every TTL in `ttls` must have its series in `hops`.
  for (int k : c.ttls) {
    if (c.hops.at(k).answeredAll() > 0) return true;
  }
  return false;
}

void SilentDestination(dctx& c, const std::string& label) {
  std::string proto = Upper(c.in.cfg.Protocol.empty() ? "icmp" : c.in.cfg.Protocol);
  // The advice must differ from what just failed: a TCP target is sent to ICMP or another port,
  // every other protocol, the empty default included, to TCP port 443.
  std::string alt = c.in.cfg.Protocol == "tcp" ? "ICMP or another TCP port" : "TCP port 443";
  std::string headline =
      AnyHopAnswered(c)
          ? fmt::format("{} never answered the {} probes ({} rounds), so end-to-end loss cannot "
                        "be measured; the routers on the way did answer.",
                        label, proto, c.dest.total())
          : fmt::format("{} never answered the {} probes ({} rounds), and neither did any router "
                        "on the way: nothing answered at all.",
                        label, proto, c.dest.total());
  // The sentence starts with the label, often a lower-case host name: "example.test never …"
  // becomes "Example.test never …".
  if (!headline.empty()) {
    headline[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(headline[0])));
  }
  Insufficient(c, std::move(headline));
  c.gap(fmt::format("The destination ignores {} probes: switch this target to {} to measure it.",
                    proto, alt));
  // This path ends before `analyse`, so it looks for outages itself. Tagging comes before
  // `evidenceHops`, which writes its sentences from those tags; limit 0 covers all hops.
  c.findOutages();
  c.tagRateLimited(0);
  c.evidenceHops();
  c.dg.Patterns.push_back("destination-ignores-probes");
  c.dg.NextSteps = {
      fmt::format("Switch the target's configuration to {} (servers often drop ICMP) and "
                  "diagnose again.",
                  alt),
      "Or trace a server that answers ping on the same network to judge the path."};
  c.finish();
  // `finish` deals with the confidence word, so low is set again after it; without an answer from
  // the destination no higher confidence is justified.
  c.dg.Confidence = model::kConfidenceLow;
}

}  // namespace

// The checks run from least to most data, and each may rely on the earlier ones having passed.
// Every branch that returns true has already called `finish`, so the caller must not call it
// again.
bool earlyVerdict(dctx& c) {
  const diagInput& in = c.in;
  c.dg.Target = in.target.ID;
  if (in.from != 0) c.dg.From = FromUnixMillis(in.from);
  if (in.to != 0) c.dg.To = FromUnixMillis(in.to);
  c.dg.Profile = in.profile.id;

  // Must come before the lines below: the sample count, the destination's statistics and the
  // quality rating are all read from the series.
  c.buildSeries();
  c.dg.Samples = c.dest.total();
  c.dg.Dest = c.destStats();
  c.dg.Dest.IP = in.dst.valid() ? in.dst.ToString() : "";
  c.dg.Quality = rate(in.profile, c.dg.Dest).rating;
  std::string label = Label(in);

  // Rollups alone count as data, so an empty raw span is not enough for "No measurements". If
  // there is data but the destination's series has no rounds, the headline says that no round
  // reached it.
  if ((in.rounds.empty() && !c.rd) || c.dest.total() == 0) {
    Insufficient(c, in.rounds.empty() && !c.rd
                        ? fmt::format("No measurements of {} in this window.", label)
                        : fmt::format("No round reached {} in this window: the route is longer "
                                      "than the maximum number of hops or the destination is "
                                      "unreachable.",
                                      label));
    c.dg.NextSteps = {std::string(kRunLonger)};
    c.finish();
    return true;
  }
  c.tagSilent();
  // Here the destination was probed but never replied, unlike the check above, where it has no
  // rounds at all.
  if (c.dest.answeredAll() == 0) {
    SilentDestination(c, label);
    return true;
  }
  int64_t total = c.dest.total();
  // 19 rounds stop here and 20 go on. The headline turns the minimum into time: 20 rounds at an
  // interval of 1000 ms are 20 s.
  if (total < kMinDiagRounds) {
    Insufficient(c, fmt::format("Only {} rounds of {} so far: too few to judge (need at least {}, "
                                "about {} at this interval).",
                                total, label, kMinDiagRounds,
                                humanDuration(std::chrono::milliseconds(kMinDiagRounds *
                                                                        in.target.IntervalMs))));
    // Added straight to the result instead of through `gap`, which would also lower the confidence
    // by a step; `Insufficient` has already set it to low.
    c.dg.Gaps.push_back(
        "Too few rounds: a few lost packets out of a handful (say 2 of 10) are noise, not a "
        "measurement.");
    c.dg.NextSteps = {std::string(kRunLonger)};
    c.finish();
    return true;
  }
  // 20 to 99 rounds still get a full diagnosis, at one step less confidence; from 100 on there is
  // no caveat.
  if (total < kFirmDiagRounds) {
    c.gap(fmt::format(
        "Only {} rounds were analysed: results firm up after 10\u201315 minutes of tracing.",
        total));
  }
  return false;
}

Expected<model::Diagnosis> diagnose(const diagInput& in) {
  // The context keeps a reference to `in` and is local to this call, so the result is moved out of
  // it on return.
  dctx c(in);
  if (earlyVerdict(c)) return std::move(c.dg);
  c.analyse();
  // A copy, because `c.outages` is still read below for the choice of verdict.
  std::vector<model::Incident> all = c.outages;
  all.insert(all.end(), c.incs.begin(), c.incs.end());
  // Outages were put in first and the sort is stable, so an outage stays ahead of an incident with
  // the same start.
  std::stable_sort(all.begin(), all.end(),
                   [](const model::Incident& a, const model::Incident& b) { return a.Start < b.Start; });
  // Has to run before the list is moved into the result, or the route marks would be missing
  // there.
  c.markRouteChanges(all);
  c.dg.Incidents = std::move(all);

  // Outages decide the verdict when they make up at least half of the bad time.
  int64_t outMs = 0, flaggedMs = 0;
  for (const model::Incident& o : c.outages) outMs += UnixMillis(o.End) - UnixMillis(o.Start);
  bool anyFlagged = false;
  for (size_t i = 0; i < c.inc.size() && i < c.destB.size(); ++i) {
    if (!c.inc[i]) continue;
    anyFlagged = true;
    flaggedMs += c.destB[i].end - c.destB[i].start;
  }
  std::string label = Label(in);
  // With 120 s of outages and 200 s of flagged buckets, 240 ≥ 200 gives the outage verdict; with
  // 300 s flagged, 240 < 300 gives the path verdict. With nothing flagged, any outage decides.
  if (!c.outages.empty() && 2 * outMs >= flaggedMs) {
    c.verdictOutage(label);
  } else if (anyFlagged) {
    c.verdictPath(label);
  } else {
    c.verdictClean(label);
  }
  c.patterns();
  // Stays last because it merges evidence and caveats into the result; whatever a step added after
  // it would be left out.
  c.finish();
  return std::move(c.dg);
}

}  // namespace tarnd::core
