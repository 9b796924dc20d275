// Who owns a hop (your network, your ISP, a peering point, a transit
// network, the destination's network), and what to do about it.
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "core/diagnosis/addr_class.h"
#include "core/diagnosis/dctx.h"
#include "model/utf8.h"

namespace tarnd::core {
namespace {

constexpr std::string_view kSecondTarget =
    "Add a second target on a different network (for example 1.1.1.1 or 8.8.8.8) and compare.";
constexpr std::string_view kTcp443 =
    "Trace the same target with TCP port 443 to confirm the problem is not specific to ICMP.";

// Strips spaces only. It tidies labels whose AS name is empty: "your ISP (AS64500 " loses its last
// space before the caller adds the closing bracket.
std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

// The cast to unsigned char matters, because std::toupper is undefined for negative values and a
// plain char may be negative for non-ASCII bytes.
std::string UpperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Control characters, tabs and line breaks included, and the Unicode marks that set text
// direction. Left in a host or AS name, they could break up or reorder the text around it.
bool Unsafe(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string safeText(std::string_view text) {
  // Invalid bytes become U+FFFD first: JSON writers reject them.
  std::string valid = model::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::string_view rest = valid; !rest.empty();) {
    model::DecodedRune r = model::DecodeRune(rest);
    // Counts at least one byte, so the loop moves on even if the decoder reports a size of 0.
    size_t len = std::max<size_t>(r.size, 1);
    if (!Unsafe(static_cast<uint32_t>(r.rune))) out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out;
}

// Guesses the registrable part of a host name without a suffix list. "r1.lon.example.net." gives
// "example.net"; "r1.example.co.uk" keeps three labels, because the last has two letters and the
// one before it at most three, and gives "example.co.uk". A name with a single label comes back as
// it was passed in.
std::string regDomain(std::string_view name) {
  std::string n = Lower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  // These are views into n, so n must not change from here on.
  std::vector<std::string_view> labels;
  std::string_view rest = n;
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    labels.push_back(rest.substr(0, dot));
  }
  labels.push_back(rest);
  if (labels.size() < 2) return std::string(name);
  size_t keep = labels.size() >= 3 && labels[labels.size() - 2].size() <= 3 &&
                        labels.back().size() == 2
                    ? 3
                    : 2;
  std::string out;
  for (size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

// Tries the strongest evidence first: the home network, then private and carrier-grade NAT
// addresses, then AS numbers, then host names, and at last the position in the path. The order
// matters, since each later test assumes that the earlier ones did not match. Returns a class key,
// which nextSteps understands, and a label for the reader.
ownerClass dctx::classify(int k) const {
  auto addrOf = [&](int t) -> IpAddr {
    if (t == D) return in.dst;
    std::string text = t == k || t == k - 1 ? incidentIP(t) : hopIP(t);
    return IpAddr::Parse(text).value_or(IpAddr());
  };
  IpAddr a = addrOf(k);
  // The home network ends at the gateway (or at the hops in the machine's
  // own subnets). A private hop past it is not the user's: many ISPs
  // number their access and core routers from private ranges.
  if (k < 2 || ownNetwork(k)) return {"local", "Your network"};
  // A destination with a private address is left out here, so it is not labelled as an ISP's
  // internal router.
  bool privateHop = isPrivate(a) && !(in.dst.valid() && a == in.dst);
  if (privateHop) {
    // Past the first public hop a private hop belongs to whoever owns the
    // nearest hop before it that is not private.
    for (auto it = std::make_reverse_iterator(std::lower_bound(ttls.begin(), ttls.end(), k));
         it != ttls.rend() && !ownNetwork(*it); ++it) {
      // The walk begins below k, so each nested call gets a smaller TTL and the recursion ends. If
      // hop 4 is public and hop 5 private, hop 5 takes hop 4's owner. If no such hop lies between
      // k and the home network, the ISP label below applies.
      if (!isPrivate(addrOf(*it))) return classify(*it);
    }
  }

  int64_t ispAsn = 0;
  std::string ispName, ispDomain;
  int firstPublic = 0;
  // The AS number and the domain may come from different hops: if hop 3 has only a name and hop 4
  // is the first with an AS number, each supplies its part. firstPublic is hop 3 either way.
  for (int t : ttls) {
    IpAddr x = addrOf(t);
    if (!isPublic(x)) continue;
    if (firstPublic == 0) firstPublic = t;
    diagHopInfo h = lookup(x);
    if (ispAsn == 0 && h.asn != 0) {
      ispAsn = h.asn;
      ispName = h.asName;
    }
    if (ispDomain.empty() && !h.name.empty()) ispDomain = regDomain(h.name);
    if (ispAsn != 0 && !ispDomain.empty()) break;
  }
  std::string isp =
      ispAsn != 0 ? Trim(fmt::format("your ISP (AS{} {}", ispAsn, ispName)) + ")" : "your ISP";
  std::string Isp = UpperFirst(isp);
  if (isCGNAT(a)) return {"isp", Isp + ", carrier-grade NAT"};
  if (privateHop) return {"isp", Isp + ", which uses private addresses there"};

  IpAddr prev = addrOf(k - 1);
  diagHopInfo hk = lookup(a), hp = lookup(prev), hd = lookup(in.dst);
  if (ispAsn != 0 && hk.asn != 0) {
    if (hk.asn == ispAsn) return {"isp", Isp};
    // Only the first hop beyond the ISP counts as the handoff. With the ISP in AS64500 at hop 3
    // and hop 4 in AS64501, hop 4 is the peering point if the destination is in AS64502, but the
    // handoff to the destination's network if that is AS64501 too.
    if (hp.asn == ispAsn || isCGNAT(prev) || isPrivate(prev)) {
      std::string as = Trim(fmt::format("AS{} {}", hk.asn, hk.asName));
      if (k != D && hk.asn != hd.asn) {
        return {"peering", fmt::format("The peering point between {} and {}", isp, as)};
      }
      return {"peering", fmt::format("The handoff from {} to the destination's network ({})", isp, as)};
    }
    if (hd.asn != 0 && hd.asn == hk.asn) {
      return {"destination", Trim(fmt::format("The destination's network (AS{} {}", hk.asn, hk.asName)) + ")"};
    }
    return {"transit", Trim(fmt::format("A transit network (AS{} {}", hk.asn, hk.asName)) + ")"};
  }
  // Reached when the ISP's or this hop's AS number is unknown; the registrable domains then play
  // the part of the AS numbers.
  if (!ispDomain.empty() && !hk.name.empty()) {
    std::string dk = regDomain(hk.name);
    if (dk == ispDomain) return {"isp", Isp + " (" + ispDomain + ")"};
    if (!hp.name.empty() && regDomain(hp.name) == ispDomain) {
      return {"peering", fmt::format("Where {} ({}) hands over to {}", isp, ispDomain, dk)};
    }
    return {"transit", "A network beyond your ISP (" + dk + ")"};
  }
  // A guess from position alone: with the first public hop at 3, hops up to 5 are still put down
  // to the ISP.
  if (firstPublic > 0 && k < firstPublic + 3) {
    return {"isp", Isp + " (presumed: one of the first public hops)"};
  }
  if (k == D) return {"destination", "The destination's network"};
  return {"transit", "A network beyond your ISP"};
}

// Falls back to hop 1 when the gateway is unknown or was not seen on the path. If several hops
// answered with the gateway's address, the deepest wins, since ttls ascends. With a mesh box at
// hop 1 and the gateway at hop 2, the home network reaches to hop 2.
int dctx::gatewayHop() const {
  std::optional<IpAddr> gw = parseGateway(in.network.Gateway);
  if (!gw) return 1;
  int at = 1;
  for (int t : ttls) {
    const dseries& s = hops.at(t);
    for (const IpAddr& ip : s.addrs) {
      if (ip.valid() && ip == *gw) at = t;
    }
  }
  return at;
}

bool dctx::ownNetwork(int k) const {
  if (k <= gatewayHop()) return true;
  // Past the gateway, the destination is never counted as the user's own network, even if its
  // address lies in a local subnet.
  if (k == D || in.localNets.empty()) return false;
  IpAddr a = IpAddr::Parse(hopIP(k)).value_or(IpAddr());
  for (const std::string& text : in.localNets) {
    std::optional<subnet> net = parseSubnet(text);
    if (net && inSubnet(a, *net)) return true;
  }
  return false;
}

// Reads dg.HopTags, so the hops must be tagged before this is asked. A hop with no tag counts as
// not clean, and so does a path with no hop up to the gateway. A rate-limited hop passes, because
// a router that limits its own replies can still forward traffic normally.
bool dctx::ownNetworkClean() const {
  int last = gatewayHop(), clean = 0;
  for (int t : ttls) {
    if (t > last) break;
    auto it = dg.HopTags->find(t);
    std::string_view tag = it == dg.HopTags->end() ? "" : std::string_view(it->second);
    if (tag != model::kTagOK && tag != model::kTagRateLimited) return false;
    ++clean;
  }
  return clean > 0;
}

// The keys are the class names that classify returns; an unknown one gets only the advice to
// compare with a second target.
std::vector<std::string> dctx::nextSteps(std::string_view cls) const {
  if (cls == "isp") {
    // Cable and router advice only makes sense while the home network
    // itself may be to blame.
    std::vector<std::string> out;
    if (!ownNetworkClean()) {
      out = {"Test with an Ethernet cable to rule out Wi-Fi.", "Restart your modem and router."};
    }
    out.insert(out.end(),
               {std::string(kSecondTarget), std::string(kTcp443),
                "Contact your ISP with the report (Report → HTML): it has the times, the loss "
                "figures and why intermediate-hop loss was excluded."});
    return out;
  }
  if (cls == "local") {
    std::vector<std::string> out{
        wifi() ? "Test with an Ethernet cable, or move closer to the Wi-Fi access point, and compare."
               : "Test with another cable and switch port, and another computer if you can.",
        "Restart your router."};
    if (bloatHandled) {
      out.push_back(
          "Pause large uploads and downloads (cloud backup, game updates) and see whether the "
          "sawtooth stops; enable SQM / Smart Queue (fq_codel or CAKE) on your router.");
    }
    out.push_back("Check which devices or apps use the connection at the problem times.");
    out.push_back(std::string(kSecondTarget));
    return out;
  }
  if (cls == "peering" || cls == "transit") {
    return {std::string(kSecondTarget), std::string(kTcp443),
            "Report it to your ISP with the report: they choose and contact the networks they "
            "hand traffic to.",
            "Problems in other networks are often fixed within hours: keep the trace running to "
            "document how long it lasts."};
  }
  if (cls == "destination") {
    return {"The path is clean: contact the operator of the service, or check its status page.",
            std::string(kTcp443), std::string(kSecondTarget)};
  }
  return {std::string(kSecondTarget)};
}

}  // namespace tarnd::core
