// dctx: the working context of one diagnosis, created by `diagnose` and
// handed to every step, which reads what earlier steps set. Lives for one
// call; not thread-safe, not copyable (the series point into its round
// times).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
  void tagSilent();
  model::Hop destStats() const;
  // The bucket holding t (ms), or −1.
  int64_t bucketOf(int64_t t) const;

  std::string clockSpan(int64_t a, int64_t b) const;
  std::string spanText(int64_t a, int64_t b, std::string_view pa, std::string_view pb) const;
  std::string incidentsSpan(const model::Incident& first, const model::Incident& last) const;

  // The last step of every diagnosis: evidence and caveats merged, the note
  // on rollups, the confidence word, the quality sentence.
  void finish();

 private:
  void setupBucketsWithRollups();
  void findECMP();
};

// The driver's checks before the analysis: the "insufficient" verdicts
// for a window without measurements, a silent destination or too few
// rounds, and the caveat for few rounds. Returns true when the diagnosis
// is complete (finish has run).
bool earlyVerdict(dctx& c);

// "a", "a and b", "a, b or c" with `word` before the last.
std::string listText(const std::vector<std::string>& items, std::string_view word);

}  // namespace tarnd::core
