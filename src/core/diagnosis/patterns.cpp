// The second look at the data: recognised shapes of trouble (a latency
// sawtooth, periodic spikes, evening congestion, route flaps and steps,
// outages), each named once in the patterns with its evidence.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/diagnosis/dctx.h"
#include "core/stats/stat_funcs.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// A key missing from the table comes back as it is, so a new pattern still shows up in the text,
// as its raw key, until it gets an entry here.
std::string patternWords(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"outage-local", "outages at your own connection"},
      {"outage-upstream", "outages beyond your own network"},
      {"bufferbloat", "latency climbing under load (bufferbloat)"},
      {"periodic-spikes", "latency spikes at regular intervals"},
      {"evening-congestion", "congestion in the evenings"},
      {"route-flap", "a route switching back and forth"},
      {"route-change", "a route change that moved the latency"},
      {"destination-ignores-probes", "a destination that does not answer these probes"},
  };
  for (const auto& [k, words] : kWords) {
    if (k == key) return std::string(words);
  }
  return std::string(key);
}

std::string patternsText(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) out += (out.empty() ? "" : ", ") + patternWords(k);
  return out;
}

// Keeps the order of first discovery and ignores repeats, which lets patterns() call this once per
// outage hop without checking.
void dctx::addPattern(std::string_view p) {
  if (std::find(dg.Patterns.begin(), dg.Patterns.end(), p) == dg.Patterns.end()) {
    dg.Patterns.emplace_back(p);
  }
}

// Counts slow climbs that end in a sharp fall. The answer is kept in sawResult, so later calls
// cost nothing but also don't notice changed data.
bool dctx::sawtooth() {
  if (sawDone) return sawResult;
  sawDone = true;
  std::vector<float> f = dest.values();
  std::vector<double> v(f.begin(), f.end());
  if (v.size() < 20) return sawResult = false;
  double base = baseline != 0 ? baseline : median(v);
  // The rise a tooth needs: twice the base latency, but at least 40 ms, so small wobble on a fast
  // path doesn't count. A base of 20 ms gives 40 ms, a base of 50 ms gives 100 ms.
  double R = std::max(40.0, 2 * base);
  int teeth = 0;
  size_t k = 1;
  while (k + 1 < v.size()) {
    bool tooth = false;
    // With >= on the left and > on the right, a flat top is taken at its last sample.
    if (v[k] >= v[k - 1] && v[k] > v[k + 1]) {
      // The lower of the next two values counts, so a fall spread over two samples is still a full
      // drop.
      double drop = v[k] - (k + 2 < v.size() ? std::min(v[k + 1], v[k + 2]) : v[k + 1]);
      // Walk back down the climb. Dips of up to 5 ms on the way up are tolerated; a larger one
      // marks the end of the previous tooth.
      size_t c = k;
      while (c > 0 && v[c - 1] <= v[c] + 5) --c;
      // The foot is the earliest lowest point of the climb, because the strict comparison keeps
      // the first of equal values.
      size_t d = c;
      for (size_t x = c; x <= k; ++x) {
        if (v[x] < v[d]) d = x;
      }
      double rise = v[k] - v[d];
      // No single step may exceed a third of the rise, or a sudden jump would pass as a queue
      // filling up.
      bool even = true;
      for (size_t x = d + 1; x <= k; ++x) {
        if (v[x] - v[x - 1] > rise / 3) even = false;
      }
      // For a ramp from 20 to 120 ms in ten steps of 10 ms: length 10, rise 100, largest step 10
      // against a limit of 33, and a fall straight back to 20 ms makes the drop 100 against 50
      // needed.
      tooth = k - d >= 6 && rise >= R && drop >= 0.5 * rise && even;
    }
    if (tooth) ++teeth;
    // After a tooth, skip the two samples already used to measure its drop.
    k += tooth ? 3 : 1;
  }
  return sawResult = teeth >= 2;
}

// Returns the mean gap between spike starts in ms, and whether the gaps are regular enough to call
// periodic.
std::pair<int64_t, bool> dctx::periodicSpikes() const {
  if (threshold == 0) return {0, false};
  int64_t interval = std::max<int64_t>(in.target.IntervalMs, 1);
  // A spike may last about 20 s, in rounds: 20 at a 1 s interval. Slow targets still get 3, as 10
  // s would otherwise allow just 2.
  size_t longest = static_cast<size_t>(std::max<int64_t>(20000 / interval, 3));
  std::vector<int64_t> spikes;
  size_t run = 0;
  int64_t runStart = 0;
  // Ends the current run. One that is too long is dropped as sustained slowness, not a spike.
  auto close = [&] {
    if (run > 0 && run <= longest) spikes.push_back(runStart);
    run = 0;
  };
  for (size_t i = 0; i < dest.size(); ++i) {
    // A lost round is NaN and ends the run just as a fast one does.
    if (!std::isnan(dest.v[i]) && dest.v[i] > threshold) {
      if (run == 0) runStart = dest.t(i);
      ++run;
    } else {
      close();
    }
  }
  // A run still open at the end of the series has to be closed too.
  close();
  // Needs four spikes, hence three gaps, and at most one spike per four rounds; beyond that the
  // series is simply noisy.
  if (spikes.size() <= 3 || spikes.size() * 4 > dest.size()) return {0, false};
  std::vector<double> gaps;
  for (size_t i = 1; i < spikes.size(); ++i) gaps.push_back(static_cast<double>(spikes[i] - spikes[i - 1]));
  double m = 0;
  for (double g : gaps) m += g;
  m /= static_cast<double>(gaps.size());
  double s = 0;
  for (double g : gaps) s += (g - m) * (g - m);
  s = std::sqrt(s / static_cast<double>(gaps.size()));
  // The standard deviation may be at most a quarter of the mean. Gaps of 50, 60 and 70 s deviate
  // by about 8 s, a ratio of 0.14, and pass.
  if (m > 0 && s / m <= 0.25) return {static_cast<int64_t>(m), true};
  return {0, false};
}

bool dctx::eveningPattern() const {
  std::map<int, std::set<int64_t>> days;  // slot → local days
  for (const model::Incident& i : incs) {
    LocalTime l = tt.zone.ToLocal(i.Start);
    auto day = std::chrono::floor<std::chrono::days>(l);
    int hour = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(l - day).count());
    if (hour < 17) continue;
    // Slots are 17, 18–19, 20–21 and 22–23 h local time. The set holds days, so two incidents on
    // one evening count once.
    days[(hour - 16) / 2].insert(day.time_since_epoch().count());
  }
  for (const auto& [slot, d] : days) {
    if (d.size() > 1) return true;
  }
  return false;
}

// Identifies a path by its addresses up to the destination, so two route ids with the same hops
// compare equal. An id that can't be looked up stands for itself.
std::string dctx::routeKey(int64_t id) const {
  const route* r = in.routes ? in.routes(static_cast<int32_t>(id)) : nullptr;
  if (r == nullptr) return std::to_string(id);
  size_t n = r->dstTTL > 0 && static_cast<size_t>(r->dstTTL) <= r->ips.size()
                 ? static_cast<size_t>(r->dstTTL)
                 : r->ips.size();
  std::string key;
  // The separator is added for a hop without an address too, which keeps later hops in position.
  for (size_t i = 0; i < n; ++i) key += (r->ips[i].valid() ? r->ips[i].ToString() : "") + "|";
  return key;
}

// Takes up to 20 answered rounds strictly before t (dir < 0) or from t on, and needs at least 5.
// Times before rawStart are answered from the rollup records; the two sources aren't mixed.
double dctx::medianAround(int64_t t, int dir) const {
  if (rd && t < rawStart) return rollupMedianAround(*rd, t, dir);
  size_t i = 0;
  while (i < dest.size() && dest.t(i) < t) ++i;
  std::vector<double> got;
  if (dir < 0) {
    for (size_t j = i; j > 0 && got.size() < 20; --j) {
      if (!std::isnan(dest.v[j - 1])) got.push_back(dest.v[j - 1]);
    }
  } else {
    for (size_t j = i; j < dest.size() && got.size() < 20; ++j) {
      if (!std::isnan(dest.v[j])) got.push_back(dest.v[j]);
    }
  }
  return got.size() > 4 ? median(got) : kNaN;
}

void dctx::patterns() {
  // The pattern may already be recorded; then the sawtooth test is skipped but its evidence is
  // still written.
  bool bloat = std::find(dg.Patterns.begin(), dg.Patterns.end(), "bufferbloat") != dg.Patterns.end();
  if (D > 0 && dest.answered > 0 && !bloat && sawtooth()) {
    addPattern("bufferbloat");
    bloat = true;
  }
  std::string since = rawSince(rd ? &*rd : nullptr, tt.years);
  // Ends in the first letter of "latency", in the case the sentence needs; the format strings
  // below continue with "atency".
  std::string L = since.empty() ? "L" : "In the rounds analysed one by one (from " + since + "), l";
  if (bloat) {
    ev("{}atency rises steadily and then drops back, again and again (a sawtooth): queues "
       "filling under load — bufferbloat or a saturated link.",
       L);
  }
  if (auto [period, found] = periodicSpikes(); found) {
    addPattern("periodic-spikes");
    ev("{}atency spikes recur about every {}: typical of Wi-Fi scanning, a background job or "
       "power saving.",
       L, humanDuration(std::chrono::milliseconds(period)));
  }
  if (eveningPattern()) {
    addPattern("evening-congestion");
    ev("Incidents recur at the same time of the evening on several days: congestion at peak "
       "hours.");
  }
  const int64_t from = in.from, to = in.to;  // zero: open
  std::vector<const model::RouteChange*> changes;
  for (const model::RouteChange& ch : in.changes) {
    int64_t t = UnixMillis(ch.T);
    // The window is half-open: a change exactly at its end is left out.
    if ((in.from == 0 || t >= from) && (in.to == 0 || t < to)) changes.push_back(&ch);
  }
  bool flap = false;
  if (changes.size() > 2) {
    std::set<std::string> keys;
    for (const model::RouteChange* ch : changes) {
      keys.insert(routeKey(ch->From));
      keys.insert(routeKey(ch->To));
    }
    // Few distinct paths over three or more changes means going back and forth. Four changes
    // between two paths give two keys; a route that keeps moving on to new paths gives more than
    // three.
    if (keys.size() <= 3) {
      addPattern("route-flap");
      flap = true;
      ev("The route flapped: it changed {} times, alternating between {} paths.", changes.size(),
         keys.size());
    }
  }
  // A flap already explains latency steps, so single changes aren't examined then.
  if (!flap) {
    for (const model::RouteChange* ch : changes) {
      int64_t t = UnixMillis(ch->T);
      double before = medianAround(t, -1), after = medianAround(t, 1);
      // Skip a change with too few answers on either side or a shift under 15 ms. Faster counts as
      // well as slower.
      if (std::isnan(before) || std::isnan(after) || std::abs(after - before) < 15) continue;
      addPattern("route-change");
      ev("At {} the route changed and the destination's latency stepped from {} to {}.",
         tt.At(ch->T), fmtMs(before), fmtMs(after));
      // One step is enough evidence; later changes aren't reported.
      break;
    }
  }
  for (int k : outageKs) {
    addPattern(k < 2 || k == firstNormal ? "outage-local" : "outage-upstream");
  }
}

}  // namespace tarnd::core
