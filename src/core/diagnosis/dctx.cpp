/*
 * Turns the rounds and summaries of a trace into one series per hop and a common grid of time
 * buckets, and assembles the result in dg. buildSeries has to run first: it fills the series and
 * settles the destination's TTL, the list of hops before it and the load-balanced and MPLS hops.
 * analyse then lays out the buckets and runs the outage, incident, path and local checks on them.
 * Their findings collect in evidence and gaps until finish moves them into dg. Where summaries
 * exist they come before the raw rounds in the buckets, and the destination's figures merge both.
 */
#include "core/diagnosis/dctx.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/stats/stat_funcs.h"
#include "core/text/number_text.h"
#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

// NaN compares unequal even to itself, so a lost value has to be found with std::isnan, not with
// ==.
constexpr float kLost = std::numeric_limits<float>::quiet_NaN();

// Searches from the back, so the last destination entry wins if a round has several. The pointer
// refers into the sample, and buildSeries relies on that to recognise the same entry by its
// address.
const chop* LastDst(const csample& s) {
  for (auto it = s.hops.rbegin(); it != s.hops.rend(); ++it) {
    if (it->dst()) return &*it;
  }
  return nullptr;
}

constexpr uint8_t kKindUnreach = 3;  // index of "unreach" in kReplyKindNames

// Converts microseconds to milliseconds: 8000 becomes 8.0.
float Ms(const chop& e) { return e.lost() ? kLost : static_cast<float>(e.rtt / 1000.0); }

}  // namespace

// Up to 30 minutes gives 30 s buckets, up to 6 hours 60 s, and anything longer 5 minutes. A bucket
// spans at least eight probe intervals, so that it holds enough rounds to judge: at a 10 s
// interval even a short span gets 80 s.
int64_t rawBucketWidth(int64_t spanMs, int64_t intervalMs) {
  int64_t w = spanMs <= 30 * 60'000 ? 30'000 : spanMs <= 6 * 3'600'000 ? 60'000 : 300'000;
  return std::max(w, 8 * intervalMs);
}

std::string hopsText(const std::vector<int>& ttls) {
  if (ttls.empty()) return "";
  if (ttls.size() == 1) return fmt::format("Hop {}", ttls[0]);
  // A range needs at least three consecutive TTLs: 2, 3, 4 becomes "Hops 2–4", while 2, 3 stays
  // "Hops 2 and 3".
  bool run = ttls.size() >= 3;
  for (size_t i = 1; run && i < ttls.size(); ++i) run = ttls[i] == ttls[i - 1] + 1;
  if (run) return fmt::format("Hops {}\u2013{}", ttls.front(), ttls.back());
  std::string out = "Hops ";
  for (size_t i = 0; i + 1 < ttls.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ttls[i]);
  }
  return out + " and " + std::to_string(ttls.back());
}

std::string listText(const std::vector<std::string>& items, std::string_view word) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return fmt::format("{} {} {}", out, word, items.back());
}

TimeText diagTimeText(const diagInput& in) {
  int64_t from = in.from, to = in.to;
  // A bound of 0 means open, so the first or last round stands in for it. With no rounds either,
  // the time stays the empty WallTime.
  if (from == 0 && !in.rounds.empty()) from = in.rounds.front().t;
  if (to == 0 && !in.rounds.empty()) to = in.rounds.back().t;
  return NewTimeText(from == 0 ? WallTime{} : FromUnixMillis(from),
                     to == 0 ? WallTime{} : FromUnixMillis(to));
}

// The optional members get empty values at once, because later code dereferences them without a
// check, as tagSilent does with HopTags.
dctx::dctx(const diagInput& input) : in(input), tt(diagTimeText(input)) {
  dg.Evidence.emplace();
  dg.NextSteps.emplace();
  dg.Incidents.emplace();
  dg.HopTags.emplace();
}

void dctx::gap(std::string text) {
  gaps.push_back(std::move(text));
  if (conf > 0) --conf;
}

// Each new series gets the address of the shared times vector and refers to rounds by index. The
// context must therefore stay in place once series exist.
dseries& dctx::hop(int ttl) { return hops.try_emplace(ttl, &times).first->second; }

const dseries* dctx::hopOrNull(int ttl) const {
  auto it = hops.find(ttl);
  return it == hops.end() ? nullptr : &it->second;
}

// A router's own "unreachable" answer marks the end of the path (a broken
// link upstream), not a hop that answers: counted as silent and lost.
bool dctx::routerUnreachable(const chop& e, const IpAddr* ip) const {
  if (e.kind != kKindUnreach || e.dst()) return false;
  // If the replying address or the destination's is unknown, the answer is taken to be a router's.
  return ip == nullptr || !in.dst.valid() || *ip != in.dst;
}

// The order of the steps matters: raw rounds, then summaries, then the destination's TTL, then the
// hops before it, and only at the end the address counts from the summaries.
void dctx::buildSeries() {
  times.resize(in.rounds.size());
  std::map<int, int64_t> votes;
  int deepest = 0;
  int32_t routeId = 0;
  const route* rt = nullptr;
  for (size_t r = 0; r < in.rounds.size(); ++r) {
    const csample& cs = in.rounds[r];
    uint32_t ri = static_cast<uint32_t>(r);
    times[r] = cs.t;
    const chop* dst = LastDst(cs);
    if (dst != nullptr) {
      dest.add(ri, Ms(*dst), nullptr);
      // Only full rounds with an answer vote for the destination's TTL: a final-only round does
      // not walk the path, and a lost reply does not show where the path ends.
      if (!cs.finalOnly() && !dst->lost()) ++votes[dst->ttl];
    }
    if (cs.finalOnly()) continue;
    // Looks the route up only when its id changes, so a run of rounds on one route costs a single
    // call.
    if (cs.route != routeId) {
      routeId = cs.route;
      rt = routeId != 0 && in.routes ? in.routes(routeId) : nullptr;
    }
    for (const chop& e : cs.hops) {
      // The destination's entry already went into dest; adding it here would count it a second
      // time as a hop.
      if (&e == dst) continue;
      dseries& s = hop(e.ttl);
      const IpAddr* ip = e.lost() ? nullptr : ipOf(cs, e, rt, false);
      if (e.lost() || routerUnreachable(e, ip)) {
        s.add(ri, kLost, nullptr);
      } else {
        s.add(ri, Ms(e), ip);
        // Silent hops and unreachable answers do not count, so probes sent past the end of the
        // path cannot push the assumed destination deeper.
        deepest = std::max(deepest, static_cast<int>(e.ttl));
      }
      if ((e.fl & kHopMpls) != 0) s.mpls = true;
    }
    for (const chop& e : cs.direct) {
      dseries& s = hop(e.ttl);
      // Direct probes get a series of their own and so do not mix with the hop's answers from the
      // trace.
      if (!s.direct) s.direct = std::make_unique<dseries>(&times);
      s.direct->add(ri, Ms(e), nullptr);
    }
  }
  if (!in.parts.empty()) {
    // Has to come before D is chosen: votes is handed over here, and the totals below can still
    // raise deepest.
    rd = readRollups(in.parts, in.routes,
                     rawBucketWidth(in.to - in.from, in.target.IntervalMs), votes);
  }
  if (rd) {
    for (const auto& [key, tot] : rd->tot) {
      // Key 0 stands for the destination, other keys for TTLs. The series keep pointers into
      // rd->tot, so rd must not be replaced or changed afterwards.
      if (key == 0) {
        dest.roll = &tot;
        continue;
      }
      hop(key).roll = &tot;
      if (tot.ans >= 1) deepest = std::max(deepest, key);
    }
  }
  // Without votes the destination is assumed one past the deepest answering hop: answers up to hop
  // 7 give 8. Votes override this: 40 for TTL 9 and 10 for TTL 10 give 9.
  D = deepest + 1;
  int64_t best = 0;
  for (const auto& [ttl, n] : votes) {
    if (n > best) best = n, D = ttl;  // ascending keys: ties keep the smaller TTL
  }
  for (const auto& [ttl, s] : hops) {
    // Series at or beyond D stay in hops but not in ttls, so code that means the path before the
    // destination must go through ttls.
    if (ttl < D) ttls.push_back(ttl);
  }
  findECMP();
  for (int ttl : ttls) {
    if (hops.at(ttl).mpls) mplsHops.push_back(ttl);
  }
  for (auto& [ttl, s] : hops) {
    if (s.roll == nullptr) continue;
    // Added only after findECMP, which weighs address changes in the raw rounds against these
    // counts. With 1000 summarised answers counted in, it would ask for at least 100 changes, and
    // real load balancing would be missed.
    for (const auto& [ip, n] : s.roll->ips) s.countIP(ip, n);
  }
}

// A hop alternates between addresses (load balancing) when a second address
// holds at least 10% of its answers and the address changes often along the
// raw rounds.
void dctx::findECMP() {
  for (int ttl : ttls) {
    const dseries& s = hops.at(ttl);
    IpAddr main = s.mainIP();
    int64_t counted = 0;
    // Index 0 stands for rounds without an address, so counting starts at 1, and the loop over ai
    // skips 0 likewise.
    for (size_t i = 1; i < s.counts.size(); ++i) counted += s.counts[i];
    bool other = false;
    for (size_t i = 1; i < s.counts.size(); ++i) {
      if (s.addrs[i] != main && s.counts[i] * 10 >= counted && s.counts[i] > 0) other = true;
    }
    if (!other) continue;
    int64_t changes = 0;
    uint16_t prev = 0;
    for (uint16_t a : s.ai) {
      if (a == 0) continue;
      if (prev != 0 && a != prev) ++changes;
      prev = a;
    }
    // With 100 answers, a second address needs 10 of them and the hop 10 changes; with 30 answers
    // the floor of 5 changes applies. A single reroute splits the answers too, but makes only one
    // change, so it is not taken for load balancing.
    if (changes >= 5 && changes * 10 >= counted) ecmp.push_back(ttl);
  }
}

void dctx::setupBuckets() {
  if (rd) {
    setupBucketsWithRollups();
    return;
  }
  int64_t L = in.to - in.from;
  int64_t span = dest.size() > 0 ? dest.t(dest.size() - 1) - dest.t(0) : 0;
  // The width follows the time that the rounds really cover: ten minutes of data in a 24-hour
  // window gets 30 s buckets, not 5-minute ones.
  if (span < L) L = span + 1000;
  width = rawBucketWidth(L, in.target.IntervalMs);
  // The extra bucket holds the last round: a span of 60 s at a width of 30 s needs three, as the
  // round at exactly 60 s falls into the third.
  nb = span / width + 1;
  rawStart = dest.size() > 0 ? dest.t(0) : in.from;
  destB = bucketize(dest, rawStart, width, nb);
  // Hops use the destination's start, width and count, so the same index means the same time in
  // every list.
  for (int k : ttls) hopB[k] = bucketize(hops.at(k), rawStart, width, nb);
  inc.assign(static_cast<size_t>(nb), 0);
}

// Needs buildSeries to have run. The buckets come first, since they set the grid and size inc; the
// incident list is put together after the checks.
void dctx::analyse() {
  setupBuckets();
  findOutages();
  findIncidents();
  checkPaths();
  localChecks();
  incs = incidentList();
}

void dctx::setupBucketsWithRollups() {
  width = rawBucketWidth(in.to - in.from, in.target.IntervalMs);
  // Indexes below rawBase are summary buckets, those from rawBase on are raw ones of equal width,
  // starting where the last summary grid ends.
  rawBase = static_cast<int64_t>(rd->buckets.size());
  rawStart = rd->grids.back().to;
  int64_t c = dest.size() > 0 ? (dest.t(dest.size() - 1) - rawStart) / width + 1 : 0;
  // When the last raw round lies before the end of the summaries, the count can come out negative,
  // and no raw bucket is added.
  if (c < 0) c = 0;
  destB = rd->destB;
  std::vector<bstat> raw = bucketize(dest, rawStart, width, c);
  destB.insert(destB.end(), raw.begin(), raw.end());
  nb = static_cast<int64_t>(destB.size());
  for (int k : ttls) {
    std::vector<bstat> list;
    if (auto it = rd->hopB.find(k); it != rd->hopB.end()) {
      list = it->second;
    } else {
      // A hop without summaries gets empty buckets with the same times and resolutions; otherwise
      // its raw buckets would slide to lower indexes than the destination's.
      for (const rbucket& b : rd->buckets) {
        list.push_back(bstat{.start = b.start, .end = b.end, .res = b.res});
      }
    }
    raw = bucketize(hops.at(k), rawStart, width, c);
    list.insert(list.end(), raw.begin(), raw.end());
    hopB[k] = std::move(list);
  }
  inc.assign(static_cast<size_t>(nb), 0);
}

// Tags hops with fewer than five answers and leaves the others untouched. The destination gets a
// tag either way, with the same limit of five.
void dctx::tagSilent() {
  auto& tags = *dg.HopTags;
  for (int k : ttls) {
    if (hops.at(k).answeredAll() < 5) tags[k] = model::kTagInsufficient;
  }
  if (D > 0) {
    tags[D] = dest.answeredAll() > 4 ? std::string(model::kTagOK)
                                     : std::string(model::kTagInsufficient);
  }
}

// Without summaries the raw figures stand as they are. Otherwise counts, sums and extremes of both
// parts are merged before dividing, so each answer weighs the same whichever part it came from.
model::Hop dctx::destStats() const {
  model::Hop raw = core::destStats(in.rounds, in.routes);
  const rtot* t = dest.roll;
  if (t == nullptr || t->n == 0) return raw;
  model::Hop h;
  h.TTL = raw.TTL != 0 ? raw.TTL : D;
  h.IP = raw.IP;
  h.Cur = raw.Cur;
  h.Dst = true;
  h.Count = t->n + static_cast<int64_t>(dest.size());
  // Raw losses are the rounds without an answer. With 10 lost of 1000 in the summaries and 195
  // answers in 200 raw rounds, 15 of 1200 are lost, or 1.25%.
  h.Lost = t->lost + (static_cast<int64_t>(dest.size()) - dest.answered);
  h.PL = model::RoundHalfAway(static_cast<double>(h.Lost) / static_cast<double>(h.Count) * 100, 2);
  std::vector<float> vals = dest.values();
  int64_t ans = dest.answered + t->ans;
  if (ans > 0) {
    double sum = t->sum;
    double rmin = std::numeric_limits<double>::infinity(), rmax = 0;
    for (float v : vals) {
      sum += v;
      rmin = std::min<double>(rmin, v);
      rmax = std::max<double>(rmax, v);
    }
    h.Avg = model::RoundHalfAway(sum / static_cast<double>(ans), 3);
    double mn = t->min;
    // The summaries' minimum means nothing if they hold no answer, so the raw one replaces it then
    // even if it is larger.
    if (!vals.empty() && (rmin < mn || t->ans == 0)) mn = rmin;
    h.Min = model::RoundHalfAway(mn, 3);
    h.Max = model::RoundHalfAway(std::max(t->max, rmax), 3);
    std::span<const rdist> recs;
    if (auto it = rd->recs.find(0); it != rd->recs.end()) recs = it->second;
    h.P50 = model::RoundHalfAway(quantileOf(vals, recs, 0.5), 3);
    h.P95 = model::RoundHalfAway(quantileOf(vals, recs, 0.95), 3);
    auto [pairs, jsum] = jitterSum(vals);
    if (pairs + t->jn > 0) {
      h.Jitter =
          model::RoundHalfAway((jsum + t->jsum) / static_cast<double>(pairs + t->jn), 3);
    }
    // Must come last, as it is computed from the average, jitter and loss set above.
    h.MOS = MOS(h.Avg, h.Jitter, h.PL);
  }
  return h;
}

// Returns -1 for a time outside the grid, in a hole between summary buckets, or before the buckets
// are set up. With 10 summary buckets and a width of 30 s, a time 65 s after rawStart gives 10 + 2
// = 12.
int64_t dctx::bucketOf(int64_t t) const {
  if (width == 0) return -1;
  if (t >= rawStart || rawBase == 0) {
    if (t < rawStart) return -1;
    int64_t i = (t - rawStart) / width;
    return rawBase + i < nb ? rawBase + i : -1;
  }
  // Summary buckets can differ in width, so they are searched, not computed: find the first that
  // starts after t, step back one, and check that t lies before its end.
  auto it = std::upper_bound(destB.begin(), destB.begin() + rawBase, t,
                             [](int64_t v, const bstat& b) { return v < b.start; });
  if (it == destB.begin()) return -1;
  --it;
  return t < it->end ? it - destB.begin() : -1;
}

std::string dctx::clockSpan(int64_t a, int64_t b) const {
  return tt.Span(FromUnixMillis(a), FromUnixMillis(b));
}

std::string dctx::clockPair(int64_t a, int64_t b, std::string_view pa, std::string_view joiner,
                            std::string_view pb) const {
  WallTime ta = FromUnixMillis(a), tb = FromUnixMillis(b);
  if (sameDay(ta, tb, tt.zone)) {
    // Two ends in the same minute would read as no time at all.
    WallLayout clock = kMinutesClock;
    if (WallText(ta, clock, tt.zone) == WallText(tb, clock, tt.zone)) clock = kSecondsClock;
    return fmt::format("{}{}{}{}{} on {}", pa, WallText(ta, clock, tt.zone), joiner, pb,
                       WallText(tb, clock, tt.zone), LocalText(tb, kLongDate, tt.zone));
  }
  // The ends fall on different days, so the start carries its own date and the end is worded
  // relative to it.
  TimeText minutes = tt;
  minutes.clock = ClockLayout::kMinutes;
  WallLayout start{tt.years ? DateLayout::kLongDate : DateLayout::kShortDate,
                   ClockLayout::kMinutes};
  return fmt::format("{}{}{}{}{}", pa, WallText(ta, start, tt.zone), joiner, pb,
                     minutes.Until(ta, tb));
}

std::string dctx::spanText(int64_t a, int64_t b, std::string_view pa, std::string_view pb) const {
  return "from " + clockPair(a, b, pa, " to ", pb);
}

std::string dctx::incidentsSpan(const model::Incident& first, const model::Incident& last) const {
  // A resolution above 0 marks an incident timed from summaries, whose edges are known only to the
  // bucket; hence "about", decided for each end on its own.
  return spanText(UnixMillis(first.Start), UnixMillis(last.End),
                  first.Resolution > 0 ? "about " : "", last.Resolution > 0 ? "about " : "");
}

namespace {

std::string_view LevelName(int64_t res) {
  return res == 60 ? "1-minute" : res == 900 ? "15-minute" : "hourly";
}

std::string_view Precision(int64_t res) {
  return res == 60 ? "the minute" : res == 900 ? "the quarter hour" : "the hour";
}

// Which stretches came from summaries, and to what precision their
// incidents are timed.
std::string summaryNote(const std::vector<model::SummaryPart>& parts, const TimeText& tt,
                        int64_t keepRawDays, bool beforeRaw, bool capped) {
  TimeText minutes = tt;
  minutes.clock = ClockLayout::kMinutes;
  std::vector<std::string> spans, precisions;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Only the first part has the verb, so that the joined list reads as one sentence: "... was
    // analysed from the hourly summaries and ... from the 1-minute summaries".
    spans.push_back(fmt::format("{}{}{} summaries", minutes.Span(parts[i].From, parts[i].To),
                                i == 0 ? " was analysed from the " : " from the ",
                                LevelName(parts[i].Resolution)));
    std::string p(Precision(parts[i].Resolution));
    // Compares with the previous entry only, so neighbouring parts of equal resolution name their
    // precision once.
    if (precisions.empty() || precisions.back() != p) precisions.push_back(p);
  }
  std::string limit = groupDigits(static_cast<int64_t>(kMaxWindowRounds));
  std::string retention = keepRawDays == 1
                              ? "rounds are kept one by one for 1 day"
                              : fmt::format("rounds are kept one by one for {} days", keepRawDays);
  if (capped) {
    // When the summaries reach back before the kept rounds, both limits explain them; otherwise
    // the cap on rounds is the only reason, and it replaces the retention text.
    if (beforeRaw) {
      retention += fmt::format(" and one analysis reads only the newest {} of them", limit);
    } else {
      retention = fmt::format("one analysis reads only the newest {} rounds one by one", limit);
    }
  }
  return fmt::format("{}: {}, so incidents in {} timed to {}.", listText(spans, "and"), retention,
                     parts.size() == 1 ? "that part are" : "those parts are",
                     listText(precisions, "or"));
}

}  // namespace

// Meant to run once, after the checks and after Verdict, Quality and Dest are set: a second call
// would append the fixed sentences again.
void dctx::finish() {
  for (std::string& e : evidence) dg.Evidence->push_back(std::move(e));
  evidence.clear();
  if (dg.Verdict != model::kVerdictInsufficient && dest.total() > 0) {
    dg.Evidence->push_back(
        "Traceroute measures round trips: replies may come back over a different path than the "
        "probes took, so a hop's numbers include its return path.");
  }
  for (std::string& g : gaps) dg.Gaps.push_back(std::move(g));
  gaps.clear();
  if (rd && !rd->parts.empty()) {
    dg.Summarised = rd->parts;
    bool beforeRaw = UnixMillis(rd->parts.front().From) < in.keptFrom;
    dg.Gaps.push_back(summaryNote(rd->parts, tt, in.keepRawDays, beforeRaw, in.capped));
  }
  if (dg.Confidence.empty()) {
    static constexpr std::string_view kWords[] = {model::kConfidenceLow, model::kConfidenceMedium,
                                                   model::kConfidenceHigh};
    // conf may lie above the table, so it is clamped: 0 is low, 1 medium, and 2 or more high. A
    // confidence that was set earlier is kept.
    dg.Confidence = kWords[std::clamp(conf, 0, 2)];
  }
  if (!dg.Evidence) dg.Evidence.emplace();
  if (!dg.NextSteps) dg.NextSteps.emplace();
  if (!dg.Quality.empty() && dg.Dest.Count > 0) {
    QualityRating r = rate(in.profile, dg.Dest);
    if (!r.reasons.empty()) {
      std::string reasons;
      for (const std::string& s : r.reasons) reasons += (reasons.empty() ? "" : "; ") + s;
      dg.Evidence->push_back(fmt::format("For {} the connection rates {} over the whole window: "
                                         "{}.",
                                         in.profile.name, dg.Quality, reasons));
    }
  }
  // An empty tag carries no finding, so it is dropped from the result.
  if (dg.HopTags) std::erase_if(*dg.HopTags, [](const auto& kv) { return kv.second.empty(); });
}

}  // namespace tarnd::core
