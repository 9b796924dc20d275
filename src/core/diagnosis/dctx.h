// dctx: the working context of one diagnosis, created by `diagnose` and
// handed to every step, which reads what earlier steps set. Lives for one
// call; not thread-safe, not copyable (the series point into its round
// times).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/diagnosis/diagnose.h"
#include "core/diagnosis/rollups.h"
#include "core/diagnosis/series.h"
#include "core/text/time_text.h"
#include "model/diagnosis.h"

namespace tarnd::core {

// The raw bucket width (ms) for a window of `spanMs` probed every
// `intervalMs`: 30 s up to 30 minutes, 60 s up to 6 hours, else 300 s, and
// at least 8 probe intervals.
int64_t rawBucketWidth(int64_t spanMs, int64_t intervalMs);

// "Hop 7", "Hops 4 and 5", "Hops 3–6", "Hops 3, 5 and 9"; empty for none.
std::string hopsText(const std::vector<int>& ttls);

// The time text of the input's window; zero ends are taken from the rounds.
TimeText diagTimeText(const diagInput& in);

// What the search over evenly spread loss found.
struct persistentResult {
  int suspect = 0;                // the hop where the loss rises; 0 for none
  std::map<int, double> floors;   // per hop, the lowest loss from it on, %
  std::vector<int> list;          // hops that all lose clearly more than the destination
  double destLoss = 0;            // %
  // When the data cannot tell the suspect's loss from the clean hop's
  // before it: where the rise may be instead (the first hop clearly above
  // the clean one, D for the destination); 0 otherwise.
  int later = 0;
};

// What the search for the hop where the problem starts found.
struct suspectResult {
  double A = 0;                    // the destination's amount (% or ms)
  int M = 0;                       // the suspect hop; 0: the destination
  std::map<int, double> amounts;   // per hop: excess, or loss floor for even loss
  bool noCorr = false;             // an accepted hop had no valid correlation
  std::vector<int> list;           // even loss: hops that all lose more than the destination
  int later = 0;                   // even loss: the other candidate, see persistentResult
};

// (class, owner text) of a hop: "local", "isp", "peering", "transit" or
// "destination".
struct ownerClass {
  std::string cls;
  std::string owner;
};

struct dctx {
  explicit dctx(const diagInput& input);
  dctx(const dctx&) = delete;
  dctx& operator=(const dctx&) = delete;

  const diagInput& in;
  model::Diagnosis dg;
  std::vector<int64_t> times;  // round times, shared by every series
  dseries dest{&times};
  std::map<int, dseries> hops;
  int D = 0;
  std::vector<int> ttls;  // hop TTLs below D, ascending
  int64_t width = 0;
  int64_t nb = 0;
  std::vector<bstat> destB;
  std::map<int, std::vector<bstat>> hopB;
  std::vector<uint8_t> inc;
  std::vector<model::Incident> outages;
  std::vector<uint8_t> outRound;  // per round index: inside an outage
  std::vector<std::string> gaps;
  std::vector<std::string> evidence;
  int conf = 2;
  double baseline = 0, threshold = 0;
  std::string metric;
  std::vector<int> ecmp;
  std::vector<int> mplsHops;
  std::optional<rollupData> rd;
  int64_t rawBase = 0;
  int64_t rawStart = 0;
  std::vector<int> outageKs;
  int firstNormal = -1;
  bool persistent = false;
  bool localSlow = false;
  double corr = 0;
  int zUsed = 0;
  bool bloatHandled = false;
  bool sawDone = false, sawResult = false;
  TimeText tt;

  // A caveat that lowers the confidence by one step.
  void gap(std::string text);
  template <typename... Args>
  void ev(fmt::format_string<Args...> f, Args&&... args) {
    evidence.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  // The series of `ttl`, created when missing.
  dseries& hop(int ttl);
  // The series of `ttl`, or nullptr.
  const dseries* hopOrNull(int ttl) const;

  void buildSeries();
  void setupBuckets();
  // The analysis of a window whose series are built and silent hops
  // tagged: buckets, outages, incidents, path and local checks, and `incs`.
  void analyse();
  void tagSilent();
  model::Hop destStats() const;
  // The bucket holding t (ms), or −1.
  int64_t bucketOf(int64_t t) const;

  std::string clockSpan(int64_t a, int64_t b) const;
  // Two clock times of the window (ms), each after its prefix, joined by
  // `joiner`: on one local day both as hours:minutes (with seconds when they
  // fall in the same minute) and " on " the day; otherwise `a` with its
  // date and `b` as TimeText.Until, both to the minute.
  std::string clockPair(int64_t a, int64_t b, std::string_view pa, std::string_view joiner,
                        std::string_view pb) const;
  // "from " + clockPair joined by " to ".
  std::string spanText(int64_t a, int64_t b, std::string_view pa, std::string_view pb) const;
  std::string incidentsSpan(const model::Incident& first, const model::Incident& last) const;

  // ----- Outages (outages.cpp)
  // Runs of raw rounds in which nothing answered from some hop on: sets
  // outages, outRound, outageKs, firstNormal and adds their evidence.
  void findOutages();
  // Outages in the rollup records; joins the leading raw run (start s, end
  // e, L rounds of the given depths) when it continues one. Returns whether
  // the raw run was taken over.
  bool findRollupOutages(const std::vector<int>& normal, bool destNormal, int64_t s, int64_t e,
                         int64_t L, const std::vector<int>& depths);

  // ----- Incidents (incidents.cpp)
  // (probes, lost) of the destination per bucket, outside outages.
  std::pair<std::vector<int64_t>, std::vector<int64_t>> lossPerBucket() const;
  // Flags the buckets of incidents in `inc`; sets baseline, threshold and
  // persistent.
  void findIncidents();
  // Each run of flagged buckets as one incident, outage rounds left out.
  std::vector<model::Incident> incidentList() const;
  // The address the hop answered from most often inside flagged buckets.
  std::string incidentIP(int ttl) const;

  // ----- Checks (checks.cpp)
  // Caveats that lower the confidence: load balancing without Paris mode,
  // MPLS tunnels, no AS lookup, a VPN.
  void checkPaths();
  // Evidence on hop 1: a slow home router, a hop 1 that is not the gateway,
  // a public first hop.
  void localChecks();

  // ----- Path location (locate.cpp)
  // The extra loss (percentage points, relative to what got through) or
  // latency (ms) of the flagged buckets over the clean ones; `valid` false
  // when the flagged side is too small or the clean side lost everything.
  // Rounds inside outages are left out, as the incident flags leave them.
  std::pair<bool, double> excess(const std::vector<bstat>& b, const dseries* s,
                                 std::string_view metric) const;
  // z of the difference between flagged and clean buckets; 0 when a side is
  // too small.
  double significance(const std::vector<bstat>& b, const dseries* s, std::string_view metric) const;
  // Spearman's rank correlation of the hop's smoothed bucket values with
  // the destination's; `valid` false with 2 or fewer flagged or clean
  // destination buckets.
  std::pair<bool, double> correlation(const std::vector<bstat>& b, const dseries* s,
                                      std::string_view metric) const;
  double hopPL(int ttl) const;      // % of the hop's probes unanswered, outages included
  std::string hopIP(int ttl) const;  // the main address, or "no reply"
  double medianOf(const dseries& s, int ttl) const;  // NaN without answers
  double hopMedian(int ttl) const;
  double destMedian() const;
  double nextMedian(int ttl) const;
  // Tags hops before `limit` (0: all) that have no tag yet "rate-limited" or
  // "ok"; returns those tagged "rate-limited" now.
  std::vector<int> tagRateLimited(int limit);
  // The evidence sentences on the rate-limited hops.
  void evidenceHops();
  bool flatLoss(int ttl) const;
  // For loss spread evenly over the window: the hop at which the loss level
  // rises and stays, judged on the counts outside outages.
  persistentResult persistentSuspect() const;
  std::pair<int64_t, int64_t> outsideSeries(const dseries& s) const;

  // The first stage of the path verdict: the metric, the amounts, the
  // suspect hop and the hop tags (also sets metric, corr and zUsed).
  suspectResult suspectSearch();
  // ", AS64500 Example Net" for the hop's address during incidents; empty
  // without an AS number.
  std::string asnSuffix(int ttl) const;
  // "about " and the span with an hours:minutes clock (times found in
  // rollups are only known to the record).
  std::string aboutSpan(int64_t a, int64_t b) const;
  // What is known of an address, outside text already made safe; empty
  // without a lookup.
  diagHopInfo lookup(const IpAddr& ip) const;

  // ----- Owners and advice (classify.cpp)
  ownerClass classify(int k) const;
  // The TTL of the default gateway on the path: the last hop that answered
  // from the gateway's address; 1 when the gateway is unknown or not seen.
  int gatewayHop() const;
  // The hop belongs to the machine's own network: up to and including the
  // gateway hop, or answering from one of the local subnets.
  bool ownNetwork(int k) const;
  // Every hop up to and including the gateway hop answered cleanly (tagged
  // "ok" or "rate-limited"), and there is at least one.
  bool ownNetworkClean() const;
  std::vector<std::string> nextSteps(std::string_view cls) const;
  bool wifi() const { return in.network.Kind == "wifi"; }

  // ----- Describing incidents (describe.cpp); all over `incs`
  model::Incident worstIncident() const;
  std::string describeIncidents() const;
  std::string incidentsBetween(const model::Incident& first, const model::Incident& last) const;
  // Marks the incidents that began as the route changed; adds the evidence.
  void markRouteChanges(std::vector<model::Incident>& list);

  // ----- Patterns (patterns.cpp)
  void patterns();
  bool sawtooth();
  std::pair<int64_t, bool> periodicSpikes() const;  // (period ms, found)
  bool eveningPattern() const;
  std::string routeKey(int64_t id) const;
  double medianAround(int64_t t, int dir) const;  // NaN with too few answers
  void addPattern(std::string_view p);

  // ----- Verdicts (verdicts.cpp)
  void verdictClean(const std::string& label);
  void verdictOutage(const std::string& label);
  void verdictPath(const std::string& label);

  // The last step of every diagnosis: evidence and caveats merged, the note
  // on rollups, the confidence word, the quality sentence.
  void finish();

  std::vector<model::Incident> incs;  // incidentList, the non-outage incidents

 private:
  void setupBucketsWithRollups();
  void findECMP();
  bool routerUnreachable(const chop& e, const IpAddr* ip) const;
  void outageSentence(int k, const std::vector<int>& normal, const std::string& duration,
                      const std::string& span, int64_t rounds);
  struct side {
    int64_t n = 0, lost = 0, ans = 0;
    double rtt = 0;  // ms
  };
  std::pair<side, side> sides(const std::vector<bstat>& b, const dseries* s) const;
  // (probes, lost) of bucket i of series s outside outages.
  std::pair<int64_t, int64_t> outsideCounts(const bstat& b, const dseries* s, size_t i) const;

  mutable std::map<int, double> medians_;  // medianOf per TTL (−1: destination)
};

// Lower quartile of the medians of buckets with more than 2 answers; 0 for none.
double bucketBaseline(std::span<const bstat> b);
// (degrees of freedom, index) of how much more the loss varies between
// buckets than random loss would; (0, 0) with too few buckets.
std::pair<int64_t, double> dispersionIndex(std::span<const bstat> b);
// How far (in standard errors) one loss figure must lie below another to
// count as lower beyond doubt: chance alone gets there about once in two
// thousand comparisons.
inline constexpr double kClearlyLowerZ = 3.3;
// One figure clearly above another (one-sided, 2.5 % by chance).
inline constexpr double kAboveZ = 1.96;
// The pooled two-proportion z of a/n against b/m; 0 when undefined.
double twoProportionZ(int64_t a, int64_t n, int64_t b, int64_t m);
// The loss is as even over the buckets as random loss.
bool steadyLoss(std::span<const bstat> b);
// Each number becomes the mean of the numbers among itself and its two
// neighbours; NaN stays NaN.
std::vector<double> smooth3(std::span<const double> v);

// The driver's checks before the analysis: the "insufficient" verdicts
// for a window without measurements, a silent destination or too few
// rounds, and the caveat for few rounds. Returns true when the diagnosis
// is complete (finish has run).
bool earlyVerdict(dctx& c);

// The registered domain of a host name: "example.co.uk" for
// "a.b.example.co.uk", "example.net" for "x.example.net."; a single label
// unchanged.
std::string regDomain(std::string_view name);

// Outside text (names from DNS) without control characters and
// bidirectional formatting characters.
std::string safeText(std::string_view text);

// "a", "a and b", "a, b or c" with `word` before the last.
std::string listText(const std::vector<std::string>& items, std::string_view word);

}  // namespace tarnd::core
