// The message variables of one action run, built when the action is queued:
// the watched host and the destination, the alert and its condition, the
// evaluated statistics, the newest rounds and the clock.
#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "core/alerts/alert_engine.h"
#include "core/templates/variables.h"
#include "core/text/wall_text.h"

namespace tarnd::core {
namespace {

// The newest rounds the "HistoryData" entry lists.
constexpr size_t kHistoryRounds = 10;

// An empty hop key selects the destination's series, otherwise the hop's address does. The day
// test runs over the whole series first: one round from another day switches every line to
// NowText, so the list keeps a single format. No rounds give an empty text.
std::string HistoryData(const targetRT& rt, const alertInst& inst, WallTime now, const Zone& zone) {
  std::vector<std::pair<WallTime, double>> series =
      recentSeries(rt, inst.key.hop.empty() ? nullptr : &inst.hopIP, kHistoryRounds);
  bool today = true;
  for (const auto& [t, v] : series) today = today && sameDay(t, now, zone);
  std::string out;
  for (const auto& [t, v] : series) {
    out += today ? WallText(t, kSecondsClock, zone) : NowText(t, zone);
    out += "  ";
    out += std::isnan(v) ? std::string("lost") : shortDecimal(v) + " ms";
    out += '\n';
  }
  return out;
}

}  // namespace

TemplateVars alertEngine::vars(const targetRT& rt, const model::Alert& a, const alertInst& inst,
                               WallTime now) const {
  TemplateVars v;
  const std::string dest = rt.dst.valid() ? rt.dst.ToString() : "";
  // Calling an unset std::function throws, so a missing resolver gives an empty name, as does an
  // empty address.
  auto nameOf = [&](const std::string& ip) {
    return env_.hostName && !ip.empty() ? env_.hostName(ip) : std::string();
  };
  const std::string destName = nameOf(dest);
  hostVars(v, "DestinationHost", {dest, destName, rt.t.Label, rt.t.ID, rt.destTTL});
  const bool hop = !inst.key.hop.empty();
  if (hop) {
    const std::string& ip = inst.key.hop;
    std::string alias = env_.alias ? env_.alias(rt.t.ID, ip) : "";
    // The hop's identifier joins the target id and the TTL: target "t1" at TTL 5 becomes "t1#5".
    hostVars(v, "Host", {ip, nameOf(ip), alias, fmt::format("{}#{}", rt.t.ID, inst.hopTTL), inst.hopTTL});
  } else {
    hostVars(v, "Host", {dest, destName, rt.t.Label, rt.t.ID, rt.destTTL});
  }
  v["AlertName"] = a.Name;
  v["AlertID"] = a.ID;
  // Read from the instance at this moment, so a caller must update `firing` before asking for the
  // variables of a transition. An instance that is still pending also reads as "cleared".
  v["State"] = inst.firing ? "firing" : "cleared";
  v["Condition"] = inst.desc;
  v["ConditionFailedCount"] = fmt::format("{}", inst.failed);
  v["ConfigName"] = rt.cfg.Name;
  v["AgentName"] = env_.agent;
  v["Target.Label"] = rt.t.Label;
  v["Target.Address"] = rt.t.Address;
  v["Target"] = rt.t.Label.empty() ? rt.t.Address : rt.t.Label;
  v["Hop"] = hop ? fmt::format("{} (hop {})", inst.key.hop, inst.hopTTL) : "";
  v["Message"] = displayName(rt, inst) + ": " + inst.desc;
  // Without counted samples these four entries are not set here, so zeroed statistics don't pass
  // for a measured latency or loss of 0.
  if (inst.stats.Count > 0) {
    v["Latency"] = shortDecimal(inst.stats.Avg);
    v["PacketLoss"] = shortDecimal(inst.stats.PL);
    v["Jitter"] = shortDecimal(inst.stats.Jitter);
    v["MOS"] = fmt::format("{:.2f}", inst.stats.MOS);
  }
  clockVars(v, now, env_.zone);
  v["HistoryData"] = HistoryData(rt, inst, now, env_.zone);
  return v;
}

}  // namespace tarnd::core
