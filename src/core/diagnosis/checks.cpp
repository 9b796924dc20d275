// Caveats about what limits the analysis (load balancing, MPLS tunnels, no
// AS numbers, a VPN) and findings about the local network (hop 1).
#include "core/diagnosis/addr_class.h"
#include "core/diagnosis/dctx.h"
#include "core/text/number_text.h"

namespace tarnd::core {

// Needs buildSeries to have filled ecmp and mplsHops. Each gap also takes one step off conf, so a
// VPN together with MPLS labels costs two steps.
void dctx::checkPaths() {
  if (!ecmp.empty() && !in.cfg.Paris) {
    gap(fmt::format("{} {} from several addresses in turn (load balancing), so the statistics "
                    "mix paths: turn on Paris mode in the configuration for one consistent path.",
                    hopsText(ecmp), ecmp.size() == 1 ? "answers" : "answer"));
  }
  if (!mplsHops.empty()) {
    gap(fmt::format("{} {} MPLS labels: routers inside the tunnel are hidden, so a problem can "
                    "sit between visible hops.",
                    hopsText(mplsHops), mplsHops.size() == 1 ? "reports" : "report"));
  }
  if (!in.asnOn) {
    gap("AS numbers are unknown (ASN lookup is off in Settings), so who owns each hop is "
        "inferred from addresses and names.");
  }
  if (in.network.VPN) {
    gap("A VPN is active: the hops after the tunnel belong to the VPN's path, not your ISP's.");
  }
}

void dctx::localChecks() {
  const dseries* h1 = hopOrNull(1);
  // With fewer than five answers a percentile says little, so a silent or nearly silent first hop
  // gives no finding at all.
  if (h1 == nullptr || h1->answeredAll() < 5) return;
  IpAddr a = h1->mainIP();
  std::vector<float> vals = h1->values();
  std::span<const rdist> recs;
  // Summary records for TTL 1 join the raw values, so both percentiles cover the summarised part
  // of the window too.
  if (h1->roll != nullptr && rd) {
    if (auto it = rd->recs.find(1); it != rd->recs.end()) recs = it->second;
  }
  double p50 = quantileOf(vals, recs, 0.5), p95 = quantileOf(vals, recs, 0.95);
  if (isPrivate(a)) {
    if (in.network.Kind == "wifi") {
      // Wi-Fi is judged by the 95th percentile and a cable by the median: with a median of 4 ms
      // and a 95th percentile of 30 ms, Wi-Fi is reported and a wired link is not.
      if (p95 > 20) {
        ev("Hop 1 ({}, your router) is slow at times over Wi-Fi: median {}, 95th percentile {} "
           "over the whole window (expected under 20 ms).",
           a.ToString(), fmtMs(p50), fmtMs(p95));
        localSlow = true;
      }
    } else if (p50 > 5) {
      ev("Hop 1 ({}, your router) answers in {} median over the whole window, more than the "
         "~5 ms expected on a wired connection.",
         a.ToString(), fmtMs(p50));
      localSlow = true;
    }
  }
  std::optional<IpAddr> gw = parseGateway(in.network.Gateway);
  // An empty or unreadable gateway gives nullopt and skips this comparison, so an unknown gateway
  // is never reported as a mismatch.
  if (gw && a.valid() && a != *gw) {
    ev("Hop 1 ({}) is not your default gateway ({}): a VPN, a mesh system or a second router "
       "sits in between.",
       a.ToString(), gw->ToString());
  }
  if (isPublic(a)) {
    ev("Hop 1 ({}) is a public address: the modem is in bridge mode or a VPN carries the "
       "traffic, so your own router does not appear.",
       a.ToString());
  }
}

}  // namespace tarnd::core
