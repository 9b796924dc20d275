// The three ways a window with enough data ends: clean (perhaps with a hop
// that only looks lossy), outages, or a segment of the path where loss or
// latency starts, with who owns it and what to do.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/diagnosis/addr_class.h"
#include "core/diagnosis/dctx.h"
#include "core/stats/stat_funcs.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

constexpr std::string_view kRepeat = "Leave the trace running to see whether the outages repeat.";

// Lets an owner name such as "Your network" follow "the break was in" in mid-sentence. The cast to
// unsigned char is needed because std::tolower has undefined behaviour for negative values other
// than EOF, which a plain char can hold for a non-ASCII byte. An empty string comes back
// unchanged.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The counterpart for text that opens a sentence, here the incident description at the start of a
// headline.
std::string UpperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Duration(int64_t ms) { return humanDuration(std::chrono::milliseconds(ms)); }

}  // namespace

// Ends the window without naming a suspect. The highest loss among the rate-limited hops decides
// between two verdicts: from 5% on it is explained as the router's own doing, and below that, or
// with no such hop, the window is plainly clean.
void dctx::verdictClean(const std::string& label) {
  std::vector<int> limited = tagRateLimited(0);
  evidenceHops();
  const model::Hop& d = dg.Dest;
  // Wilson works in fractions, hence the factor 100 before fmtPct; d.PL is already a percentage.
  // The 1.96 gives the 95% interval named in the text.
  auto [lo, hi] = Wilson(static_cast<double>(d.Lost), static_cast<double>(d.Count), 1.96);
  ev("Over the whole window the destination answered {} of {} rounds ({} loss, 95% interval "
     "{}–{}); median {}, 95th percentile {}, jitter {}.",
     d.Count - d.Lost, d.Count, fmtPct(d.PL), fmtPct(lo * 100), fmtPct(hi * 100), fmtMs(d.P50),
     fmtMs(d.P95), fmtMs(d.Jitter));
  // The span starts at the earliest data and ends one interval after the last round, as that round
  // covers the time up to the next one. With rounds every 1,000 ms and the last at 59,000, the end
  // is 60,000. Without raw entries both fall back to rd, or to 0.
  int64_t first = rd ? rd->first : (dest.size() > 0 ? dest.t(0) : 0);
  int64_t end = dest.size() > 0 ? dest.t(dest.size() - 1) + in.target.IntervalMs : 0;
  if (rd) end = std::max(end, rd->end);
  std::string span = spanText(first, end, "", "");
  // Few rounds cap the confidence at 1. Taking the minimum keeps a lower value that was set
  // earlier.
  if (d.Count < kFirmDiagRounds) conf = std::min(conf, 1);
  if (!limited.empty()) {
    // Picks the hop with the most loss; the strict comparison leaves a tie with the hop listed
    // first.
    int g = limited.front();
    for (int k : limited) {
      if (hopPL(k) > hopPL(g)) g = k;
    }
    // hopPL is in percent. A smaller loss is not worth explaining and falls through to the plain
    // clean verdict.
    if (hopPL(g) >= 5) {
      dg.Verdict = model::kVerdictRateLimitedOnly;
      dg.Headline = fmt::format(
          "No path problem {}: {} lost {} of {} rounds; the {} loss shown at hop {} ({}) is that "
          "router rate-limiting replies to traceroute probes and does not affect traffic.",
          span, label, fmtPct(d.PL), d.Count, fmtPct(hopPL(g)), g, hopIP(g));
      dg.NextSteps = {
          fmt::format("Nothing to fix on the path: ignore the loss at hop {}, it does not "
                      "continue to later hops.",
                      g),
          fmt::format("To confirm, turn on a direct ping to hop {}: a router that rate-limits "
                      "traceroute usually answers plain pings.",
                      g),
          "If an application still misbehaves, add its own server as a target and diagnose "
          "that."};
      return;
    }
  }
  dg.Verdict = model::kVerdictClean;
  dg.Headline = fmt::format(
      "No path problem {}: {} lost {} of {} rounds with {} median latency and {} jitter.", span,
      label, fmtPct(d.PL), d.Count, fmtMs(d.P50), fmtMs(d.Jitter));
  dg.NextSteps = {"Nothing to fix on the path in this window.",
                  "If an application still misbehaves, add its own server as a target (or trace "
                  "it with TCP 443) and diagnose that.",
                  "Leave the trace running: intermittent problems need the trace to catch them."};
}

// Sorts the outages by the hop where each one broke, lets the majority choose between an upstream
// and a local verdict, then tags the remaining hops. Needs at least one outage, since front() and
// back() are taken unconditionally.
void dctx::verdictOutage(const std::string& label) {
  (void)label;
  int64_t total = 0;
  // L counts the outages that broke at the near end, F those among them that broke at a first
  // normal hop beyond hop 1, and a is the lowest break hop of the others. Breaks at hops 1, 4 and
  // 3 with firstNormal 1 give L = 1, F = 0, a = 3.
  int L = 0, F = 0, a = 0;
  for (size_t i = 0; i < outages.size(); ++i) {
    total += UnixMillis(outages[i].End) - UnixMillis(outages[i].Start);
    // outageKs runs parallel to outages; an outage without an entry counts as broken at hop 1, so
    // as local.
    int k = i < outageKs.size() ? outageKs[i] : 1;
    if (k <= 1 || k == firstNormal) {
      ++L;
      if (k == firstNormal && k > 1) ++F;
    } else if (a == 0 || k < a) {
      a = k;
    }
  }
  tagRateLimited(0);
  int N = static_cast<int>(outages.size());
  std::string when = N == 1 ? incidentsSpan(outages.front(), outages.front())
                            : fmt::format("{} times between {}", N,
                                          incidentsBetween(outages.front(), outages.back()));
  model::Segment seg;
  // Upstream needs a strict majority: one local outage of two gives 2 < 2, which is false, and the
  // verdict is local. When the test holds, at least one outage broke further out, so a is not 0.
  if (2 * L < N) {
    dg.Verdict = model::kVerdictOutageUpstream;
    addPattern(model::kVerdictOutageUpstream);
    // The last hop that kept answering in front of the break: a hop that
    // never answers normally cannot vouch for the path up to it.
    int before = 0;
    // A hop qualifies when it answered at least half of its probes, rollups included. The test for
    // total() > 0 matters because a hop without probes would otherwise pass as 0 >= 0. The last
    // match in the order of ttls is kept.
    for (int k : ttls) {
      if (k < a && hops.at(k).total() > 0 && hops.at(k).answeredAll() * 2 >= hops.at(k).total()) {
        before = k;
      }
    }
    ownerClass o = classify(a);
    seg = {.FromTTL = before, .ToTTL = a, .FromIP = before > 0 ? hopIP(before) : "",
           .ToIP = hopIP(a), .Owner = o.owner};
    if (before > 0) {
      dg.Headline = fmt::format(
          "Connectivity was lost beyond hop {} ({}) for {} ({}) while the hops before it kept "
          "answering: the break was in {}.",
          before, hopIP(before), Duration(total), when, LowerFirst(o.owner));
    } else {
      dg.Headline = fmt::format(
          "Connectivity was lost for {} ({}); no hop on the way answers normally, so where the "
          "path broke cannot be located.",
          Duration(total), when);
      // Without a hop to vouch for the path the break has no near end, so the confidence drops to
      // the bottom; the later caps take a minimum and cannot raise it again.
      conf = 0;
    }
    dg.NextSteps = {"Check the modem's status lights and log at the outage times.",
                    "Ask your ISP whether there was an outage at those times, quoting the times "
                    "in the report.",
                    std::string(kRepeat)};
  } else if (2 * F >= L && F > 0) {
    // At least half of the local outages broke at a first normal hop beyond hop 1. With L = 3, F =
    // 2 lands here (4 >= 3), while F = 1 goes to the plain local case below (2 < 3).
    dg.Verdict = model::kVerdictOutageLocal;
    addPattern(model::kVerdictOutageLocal);
    seg = {.FromTTL = 0, .ToTTL = firstNormal, .ToIP = hopIP(firstNormal),
           .Owner = "Your network or your ISP's access link"};
    dg.Headline = fmt::format(
        "Connectivity was lost at or before hop {} ({}), the first hop that answers, for {} "
        "({}): the break was in your own network or your ISP's access link (hop 1 never "
        "answers, so it cannot be narrowed down).",
        firstNormal, hopIP(firstNormal), Duration(total), when);
    dg.NextSteps = {
        "Check the cable or Wi-Fi connection and the router's power and status lights at those "
        "times.",
        "Look in the router's and modem's logs for restarts or link drops at the outage times.",
        "If you are on Wi-Fi, test with a cable to rule out wireless drops.",
        "If your own equipment shows no problem at those times, ask your ISP whether there was "
        "an outage, quoting the times in the report.",
        std::string(kRepeat)};
    // The break may lie in the user's network or on the access link, and nothing closer answers to
    // decide it, so the confidence is capped.
    conf = std::min(conf, 1);
  } else {
    // Most of the local outages took hop 1 with them, so the segment is just this computer to its
    // first router.
    dg.Verdict = model::kVerdictOutageLocal;
    addPattern(model::kVerdictOutageLocal);
    seg = {.FromTTL = 0, .ToTTL = 1, .ToIP = hopIP(1), .Owner = "Your network"};
    dg.Headline = fmt::format(
        "The connection went down completely ({} in total, {}): even hop 1, the first router, "
        "stopped answering, so the outage was on this computer's own link or router.",
        Duration(total), when);
    dg.NextSteps = {
        "Check the cable or Wi-Fi connection and the router's power and status lights at those "
        "times.",
        "Look in the router's log for restarts or link drops at the outage times.",
        "If you are on Wi-Fi, test with a cable to rule out wireless drops.", std::string(kRepeat)};
  }
  dg.Suspect = seg;
  // Hops that no earlier step has tagged become OK. operator[] creates the missing entry as an
  // empty string, and the reference writes the tag back into the map. This comes before
  // evidenceHops, in the same order as in suspectSearch.
  for (int k : ttls) {
    std::string& tag = (*dg.HopTags)[k];
    if (tag.empty()) tag = model::kTagOK;
  }
  evidenceHops();
  // A single outage of fewer than four rounds is thin ground for a verdict.
  if (N == 1 && outages.front().Count < 4) conf = std::min(conf, 1);
}

// Turns the result of suspectSearch into a segment with an owner, a class, a headline and next
// steps. The search has to run first: it sets metric, corr, zUsed and the hop tags that everything
// below reads. M is the hop where the problem starts, 0 when no single hop is named.
void dctx::verdictPath(const std::string& label) {
  suspectResult s = suspectSearch();
  const int M = s.M;
  const bool lossMetric = metric == "loss";
  // Looks up with find, so that asking about an untagged hop does not add an empty tag to the map.
  auto tagOf = [&](int k) {
    auto it = dg.HopTags->find(k);
    return it == dg.HopTags->end() ? std::string() : it->second;
  };

  model::Incident worst = worstIncident();
  std::string W = UpperFirst(describeIncidents());
  // With several incidents the figure is the worst one's, and says so: the
  // evidence speaks of all incidents together and of the whole window.
  const std::string inWorst = incs.size() > 1 ? " in the worst incident" : "";
  std::string what =
      persistent ? fmt::format("{} of packets to {} were lost", fmtPct(dg.Dest.PL), label)
      : lossMetric
          ? fmt::format("{} of packets to {} were lost{}", fmtPct(worst.PL), label, inWorst)
          : fmt::format("latency to {} rose to {} at the 95th percentile{} (normally {})", label,
                        fmtMs(worst.P95), inWorst, fmtMs(baseline));

  // The same condition under which suspectSearch uses persistentSuspect. The amounts are then loss
  // floors over the whole window; otherwise they are each hop's excess during the incidents. The
  // wording and the evidence below depend on that difference.
  bool evenLoss = persistent && lossMetric;
  if (evenLoss) {
    if (M > 0) {
      gap("The loss is steady, with no clean period to compare with: a router that drops a share "
          "of its own replies all the time looks the same as real loss, so the hop is located "
          "where the loss level rises, at the first hop from which no hop loses clearly less than "
          "the destination.");
    }
    // A later of 0 means that there is no second candidate, and D stands for the destination
    // itself.
    if (M > 0 && s.later != 0) {
      gap(fmt::format("The counts cannot tell whether the loss starts at hop {} or further on, as "
                      "late as {}; a longer window would tell.",
                      M, s.later == D ? std::string("the destination")
                                      : fmt::format("hop {}", s.later)));
    }
    // A list comes only without a suspect, as persistentSuspect returns before naming one. Two
    // explanations fit equally well, so the confidence goes to 0.
    if (!s.list.empty()) {
      bool one = s.list.size() == 1;
      gap(fmt::format("{} also {} at least as much as the destination. That fits loss starting at "
                      "hop {} as well as {} dropping some of {} own replies while the destination "
                      "loses packets itself; a period without loss would tell them apart.",
                      hopsText(s.list), one ? "loses" : "lose", s.list.front(),
                      one ? "that router" : "those routers", one ? "its" : "their"));
      conf = 0;
    }
  } else if (M > 0) {
    // One untestable hop among the candidates is enough to set noCorr, and it takes precedence
    // over the other two notes.
    if (s.noCorr) {
      ev("The time-correlation test was skipped (too few incident or clean periods to compare); "
         "the verdict rests on loss carrying through every later hop.");
    } else if (zUsed == M) {
      // The 2.5 shown here is the threshold that suspectSearch applies to significance(); the two
      // have to change together.
      ev("Hop {} drops many replies of its own, which blurs its minute-by-minute figures; its "
         "extra {} during the incidents is nonetheless significant (z ≥ {:.1f}).",
         M, metric, 2.5);
    } else if (corr != 0) {
      ev("Hop {}'s {} rises and falls with the destination's (rank correlation {:.2f}).", M,
         metric, corr);
    }
  }

  auto amount = [&](double x) {
    if (evenLoss) return fmtPct(x) + " loss";
    return lossMetric ? fmtPct(x) + " extra loss" : fmtMs(x) + " extra latency";
  };
  // Uses find because operator[] would insert a zero amount, which the loops over s.amounts below
  // would then take for a measured hop.
  auto amountOf = [&](int k) {
    auto it = s.amounts.find(k);
    return it == s.amounts.end() ? 0.0 : it->second;
  };
  if (M > 0) {
    if (evenLoss) {
      // The second figure is the lowest loss from hop M to the destination, not the loss of M
      // itself. With 45, 44 and 46 lost of 300 at hop 3, hop 4 and the destination, it is 14.67%,
      // against 15.33% at the destination.
      ev("Over the whole window the destination had {}; from hop {} ({}) on every answering hop "
         "lost at least {}, as much as the destination within the uncertainty of the counts.",
         amount(s.A), M, incidentIP(M), fmtPct(amountOf(M)));
      int before = 0;
      for (const auto& [k, x] : s.amounts) {
        if (k < M) before = k;
      }
      if (before > 0) {
        // Counts the hop's own loss afresh, because its entry in s.amounts is the minimum over it
        // and all later hops and may be lower.
        auto [n, lost] = outsideSeries(hops.at(before));
        ev("Hop {} ({}) before it lost {} over the whole window, clearly less.", before,
           hopIP(before),
           fmtPct(n > 0 ? static_cast<double>(lost) / static_cast<double>(n) * 100 : 0));
      } else {
        ev("Even hop {}, the first hop that answers, loses as much, so the loss starts at or "
           "before it.",
           M);
      }
    } else {
      ev("During the incidents the destination had {}; hop {} ({}) already shows {} and every "
         "later answering hop carries it.",
         amount(s.A), M, incidentIP(M), amount(amountOf(M)));
      // Only hops tagged OK count as clean; rate-limited ones are left out. V is the largest of
      // their amounts and starts at 0, so an amount below zero would be shown as 0.
      std::vector<int> clean;
      double V = 0;
      for (const auto& [k, x] : s.amounts) {
        if (k < M && tagOf(k) == model::kTagOK) {
          clean.push_back(k);
          V = std::max(V, x);
        }
      }
      if (clean.size() == 1) {
        ev("Hop {} ({}) before it stayed clean during the incidents ({}).", clean.front(),
           hopIP(clean.front()), amount(V));
      } else if (clean.size() > 1) {
        ev("{} before it stayed clean during the incidents (at most {}).", hopsText(clean),
           amount(V));
      }
    }
  }

  model::Segment seg;
  std::string cls;
  if (M == 1) {
    seg = {.FromTTL = 0, .ToTTL = 1, .ToIP = hopIP(1),
           .Owner = wifi() ? "Your network (Wi-Fi link to hop 1)"
                           : "Your network (this computer → hop 1)"};
    cls = "local";
  } else if (M == 0) {
    // w becomes the last hop with a usable amount, the nearest point to the destination that can
    // be compared with it.
    int w = 0;
    for (int k : ttls) {
      if (s.amounts.contains(k)) w = k;
    }
    seg = {.FromTTL = w, .ToTTL = D, .FromIP = w > 0 ? hopIP(w) : "",
           .ToIP = in.dst.valid() ? in.dst.ToString() : ""};
    // There is a stretch of silent hops between w and the destination. With w = 5 and D = 8 these
    // are hops 6–7, and the loss may start in any of them, so the destination is blamed only if
    // its own class is not isp, peering or transit.
    if (w > 0 && D != w + 1) {
      seg.Owner = fmt::format("Between hop {} and the destination (hops in between do not answer)", w);
      ownerClass o = classify(D);
      if (o.cls == "transit" || o.cls == "peering" || o.cls == "isp") {
        cls = o.cls;
        seg.Owner = fmt::format("{}; hops {}–{} do not answer", o.owner, w + 1, D - 1);
      } else {
        cls = "destination";
      }
      gap(fmt::format("Hops {}–{} do not answer, so the loss could start anywhere between hop {} "
                      "and the destination.",
                      w + 1, D - 1, w));
    } else {
      // Either the last measured hop is directly in front of the destination, or no hop could be
      // measured at all (w = 0). The second case gets the same verdict but adds a gap that says
      // so.
      seg.Owner = "The destination server";
      diagHopInfo h = lookup(in.dst);
      if (h.asn != 0) {
        seg.Owner += h.asName.empty() ? fmt::format(" (AS{})", h.asn)
                                      : fmt::format(" (AS{} {})", h.asn, h.asName);
      }
      if (w == 0) {
        gap("No router on the path answered often enough to compare with, so the destination "
            "cannot be singled out with certainty.");
      }
      cls = "destination";
    }
  } else {
    // Walks back over hops that cannot vouch for the path to the nearest one that can; 0 is this
    // computer. With M = 5, hop 4 rate-limited, hop 3 insufficient and hop 2 OK, x ends at 2 and
    // the segment is 2 to 5.
    int x = M - 1;
    while (x > 0 && (tagOf(x) == model::kTagRateLimited || tagOf(x) == model::kTagInsufficient)) --x;
    seg = {.FromTTL = x, .ToTTL = M, .FromIP = x > 0 ? incidentIP(x) : "", .ToIP = incidentIP(M)};
    if (x > 0) {
      ownerClass o = classify(M);
      cls = o.cls;
      seg.Owner = o.owner;
    } else {
      // No hop before M gives a usable reading, so home network and access link cannot be
      // separated; the class is local with capped confidence.
      seg.Owner = wifi() ? fmt::format("Your Wi-Fi, your router or your ISP's access link (this "
                                       "computer → hop {})",
                                       M)
                         : fmt::format("Your network or your ISP's access link (this computer → "
                                       "hop {})",
                                       M);
      cls = "local";
      conf = std::min(conf, 1);
    }
    if (x < M - 1) {
      // Names the hops that were stepped over: a single number for one hop, a range such as 3–4
      // for more.
      std::string skipped = x + 1 == M - 1 ? std::to_string(x + 1)
                                           : fmt::format("{}–{}", x + 1, M - 1);
      ev("Hop {} rate-limits or hardly answers its replies, so it cannot show the loss: the "
         "problem starts somewhere between {} and hop {}.",
         skipped, x > 0 ? fmt::format("hop {}", x) : "this computer", M);
    }
  }

  // A latency sawtooth that starts at hop 1, or at hop 2 behind a router with a private address,
  // points to the user's own uplink filling up. This overrides the owner and class chosen above,
  // so it has to come before they are stored in dg.
  bool bloat = false;
  if (sawtooth() && metric == "latency" &&
      (M == 1 || (M == 2 && isPrivate(IpAddr::Parse(hopIP(1)).value_or(IpAddr()))))) {
    addPattern("bufferbloat");
    bloatHandled = bloat = true;
    seg.Owner = "Your connection (the link from your router to your ISP), filled up by traffic";
    cls = "local";
  }
  dg.Verdict = cls;
  dg.Suspect = seg;

  // The location phrase that ends the headline. The peering and transit texts use seg.ToTTL rather
  // than M, because M is 0 when the class came from the destination's address.
  std::string where;
  auto suffix = [&](int k) { return asnSuffix(k); };
  if (cls == "isp") {
    where = M == 0 ? fmt::format("inside my ISP's network, between hop {} and the destination",
                                 seg.FromTTL)
                   : fmt::format("inside my ISP's network, starting at hop {} ({}{})", M,
                                 incidentIP(M), suffix(M));
  } else if (cls == "local") {
    if (bloat) {
      where = fmt::format("on the link from my router (hop 1) to my ISP (hop 2, {}), which fills "
                          "up under load",
                          hopIP(2));
    } else if (M == 1) {
      where = fmt::format("at my own router/Wi-Fi link (hop 1, {})", hopIP(1));
    } else if (seg.FromTTL > 0) {
      where = "on my own network";
    } else {
      where = fmt::format("somewhere between this computer and hop {} ({}): on my own network or "
                          "my ISP's access link (the hops before it do not answer reliably, so "
                          "it cannot be narrowed down)",
                          M, incidentIP(M));
    }
  } else if (cls == "peering") {
    where = fmt::format("where my ISP hands traffic to another network, at hop {} ({}{})",
                        seg.ToTTL, seg.ToIP, suffix(static_cast<int>(seg.ToTTL)));
  } else if (cls == "transit") {
    where = fmt::format("in a transit network beyond my ISP, starting at hop {} ({}{})", seg.ToTTL,
                        seg.ToIP, suffix(static_cast<int>(seg.ToTTL)));
  } else if (!s.list.empty()) {
    where = fmt::format("at the destination itself, or from hop {} on: the routers from there on "
                        "lose as much or more, which can be their own reply drops, so the two "
                        "cannot be told apart",
                        s.list.front());
  } else {
    where = "at the destination itself; every router on the way, including the last one before "
            "it, stayed clean";
  }

  if (bloat) {
    dg.Headline = fmt::format(
        "{}, latency to {} climbed in a sawtooth up to {} (normally {}) {}: the classic sign of a "
        "saturated connection (bufferbloat).",
        W, label, fmtMs(worst.P95), fmtMs(baseline), where);
  } else {
    // The closing claim about clean hops needs a suspect from hop 2 on, a segment that starts at a
    // real hop, and at least one earlier hop tagged OK.
    bool cleanBefore = false;
    for (int k : ttls) {
      if (k < M && tagOf(k) == model::kTagOK) cleanBefore = true;
    }
    dg.Headline = fmt::format("{}, {} {}{}", W, what, where,
                              M >= 2 && seg.FromTTL >= 1 && cleanBefore
                                  ? "; the hops before it were clean."
                                  : ".");
  }

  dg.NextSteps = nextSteps(cls);
  // The segment begins at this computer, so the access link is still a possible culprit after the
  // home equipment has been ruled out. Saturation is excluded, as it has a different cause.
  if (seg.FromTTL == 0 && cls == "local" && !bloat) {
    dg.NextSteps->push_back("If the loss stays with a cable and a restarted router, contact your "
                            "ISP with the report: the access link is theirs.");
  }

  // Steady loss offers no clean period to compare with, so a named hop never gets more than
  // confidence 1.
  if (evenLoss && M > 0) conf = std::min(conf, 1);
  if (worst.Count > 0) {
    // Turns the percentage back into a whole number of lost rounds: 40 rounds at 12.5% are 5.
    // Their interval runs from about 5.5% to 26.1%, wider than the 0.1 (10 points) allowed below,
    // so the gap is reported.
    double lost = std::round(static_cast<double>(worst.Count) * worst.PL / 100);
    auto [lo, hi] = Wilson(lost, static_cast<double>(worst.Count), 1.96);
    if (lossMetric && hi - lo > 0.1) {
      gap(fmt::format("The worst incident has only {} rounds: its loss is uncertain (95% interval "
                      "{}–{}).",
                      worst.Count, fmtPct(lo * 100), fmtPct(hi * 100)));
    }
  }
  // The classes that place the problem in a provider's network are capped at 1 while in.asnOn is
  // off; local and destination are not affected.
  if (!in.asnOn && (cls == "isp" || cls == "peering" || cls == "transit")) conf = std::min(conf, 1);
}

}  // namespace tarnd::core
