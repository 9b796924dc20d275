// The diagnosis entry: a snapshot of the target and two settings under the
// lock, then the window loaded and analysed without it.
#include <memory>

#include "core/diagnosis/diagnose.h"
#include "core/engine/engine.h"
#include "core/engine/interface_addr.h"
#include "core/names/name_cache.h"

namespace tarnd::core {
namespace {

int64_t MsOrZero(WallTime t) { return IsZero(t) ? 0 : UnixMillis(t); }

// The subnets of the interface the default route uses (of every interface
// that is up when it is unknown). A list that cannot be read leaves the
// diagnosis with the gateway alone.
std::vector<std::string> LocalNets(const InterfacesFunc& list, const std::string& name) {
  Expected<std::vector<model::Interface>> got = list ? list() : SystemInterfaces()();
  return got ? InterfaceSubnets(*got, name) : std::vector<std::string>{};
}

}  // namespace

// Fixes the window first, then takes the snapshot, which locks mu_ for itself, and loads the
// rounds with the lock free. Diagnose and Export share this path and differ in the analysis flag.
Expected<core::exportData> Engine::exportData(const std::string& id, int64_t from, int64_t to,
                                              bool analysis) {
  Expected<std::pair<int64_t, int64_t>> w = exportWindow(from, to, UnixMillis(clock_->Now()));
  if (!w) return Fail(w.error());
  Expected<tsnap> snap = snapshot(id, w->first, w->second);
  if (!snap) return Fail(snap.error());
  // The snapshot becomes shared and read-only here; diagnosisInput later reads it through
  // data.snap.
  return loadExportData(std::make_shared<const tsnap>(std::move(*snap)), w->first, w->second,
                       analysis);
}

diagInput Engine::diagnosisInput(const core::exportData& data, std::string_view profile) {
  diagInput in;
  {
    std::lock_guard lock(mu_);
    in.asnOn = st_.Settings.ASNLookup;
    in.keepRawDays = st_.Settings.KeepRawDays;
    in.network = network_;
  }
  in.localNets = LocalNets(opt_.Interfaces, in.network.Interface);
  const tsnap& snap = *data.snap;
  in.profile = LookupQualityProfile(profile);
  in.target = snap.t;
  in.cfg = snap.cfg;
  in.dst = snap.dst;
  in.rounds = data.rounds;
  in.routes = snap.routes;
  in.changes = snap.changes;
  in.from = data.from;
  in.to = data.to;
  in.parts = data.parts;
  in.keptFrom = data.keptFrom;
  in.capped = data.capped;
  in.info = [this](const IpAddr& ip) { return diagInfoOf(ip); };
  return in;
}

diagHopInfo Engine::diagInfoOf(const IpAddr& ip) {
  HopInfo h = names_->get(ip);
  return diagHopInfo{.ip = h.ip.empty() ? ip.ToString() : h.ip, .name = h.name, .asn = h.asn,
                     .asName = h.asName};
}

Expected<model::Diagnosis> Engine::Diagnose(const DiagnoseParams& p) {
  Expected<core::exportData> data = exportData(p.Target, MsOrZero(p.From), MsOrZero(p.To), true);
  if (!data) return Fail(data.error());
  Expected<model::Diagnosis> dg = diagnose(diagnosisInput(*data, p.Profile));
  // The note goes onto a finished diagnosis only; a failed one has nothing to attach it to.
  if (dg) data->noteTruncated(*dg);
  return dg;
}

}  // namespace tarnd::core
