/*
 * Replaces addresses by numbered aliases for one output, and masks nothing when switched off.
 * Single addresses, hop rows and rounds go through the two ip overloads, which decide whether an
 * address stays visible and otherwise ask alias for its name; free text is first cut into
 * address-like runs. The alias map and the per-prefix counters are shared by all calls, so the
 * order in which addresses arrive fixes their numbers.
 */
#include "core/export/redactor.h"

#include <fmt/format.h>

#include <cctype>

#include "core/diagnosis/addr_class.h"

namespace tarnd::core {
namespace {

bool addrChar(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':';
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

redactor::redactor(bool on, const IpAddr& keep) : on_(on), keep_(keep.Unmap()) {}

std::string redactor::alias(const IpAddr& raw) {
  // Without the zone, fe80::1 seen on two interfaces is one entry with one alias.
  const IpAddr a = raw.Unmap().WithoutZone();
  if (auto it = m_.find(a); it != m_.end()) return it->second;
  std::string prefix;
  // Tested before isPublic, so this range gets its own prefix whatever isPublic says of it.
  if (isCGNAT(a)) {
    prefix = "cgnat-";
  } else if (!isPublic(a)) {
    prefix = "lan-";
  } else if (a.is4()) {
    prefix = fmt::format("{}.{}.x.", a.bytes()[0], a.bytes()[1]);
  } else {
    auto b = a.bytes();
    prefix = fmt::format("{:x}:{:x}:\u2026:", (b[0] << 8) | b[1], (b[2] << 8) | b[3]);
  }
  // A missing counter starts at 0 and is raised before use: the first two public addresses
  // beginning 203.0 become 203.0.x.1 and 203.0.x.2.
  std::string out = prefix + std::to_string(++count_[prefix]);
  m_.emplace(a, out);
  return out;
}

std::string redactor::ip(const IpAddr& addr) {
  if (!addr.valid()) return "";
  if (!on_) return addr.ToString();
  // A kept address that is not public is still aliased.
  if (keep_.valid() && addr.Unmap() == keep_ && isPublic(keep_)) return addr.ToString();
  return alias(addr);
}

std::string redactor::ip(std::string_view text) {
  if (!on_ || text.empty()) return std::string(text);
  std::optional<IpAddr> a = parseGateway(text);
  if (!a) return std::string(text);
  return ip(*a);
}

std::string redactor::targetName(const IpAddr& dst, const model::Target& t) {
  if (!on_) return t.Label.empty() ? t.Address : t.Label;
  // A literal address names the target itself; for a host name the resolved destination stands in
  // and the name is not returned.
  if (std::optional<IpAddr> a = parseGateway(t.Address)) return ip(*a);
  if (!dst.valid()) return "target";
  return ip(dst);
}

std::string redactor::text(std::string_view s) {
  if (!on_) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!addrChar(s[i])) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && addrChar(s[j])) ++j;
    std::string_view run = s.substr(i, j - i);
    // Punctuation around a run is set aside, so the full stop in "via 10.0.0.1." does not spoil
    // the parse.
    size_t lead = run.find_first_not_of(".:");
    if (lead == std::string_view::npos) {
      out += run;
      i = j;
      continue;
    }
    size_t tail = run.find_last_not_of(".:") + 1;
    std::string_view core = run.substr(lead, tail - lead);
    std::string_view port;
    std::optional<IpAddr> a;
    if (core.size() >= 3) a = IpAddr::Parse(core);
    if (!a && lead >= 2 && run.substr(lead - 2, 2) == "::") {
      // "::ffff:a.b.c.d" and "::1" begin with the colons that were trimmed.
      a = IpAddr::Parse(run.substr(lead - 2, tail - lead + 2));
      // These colons now belong to the address and must not be copied again as leading text.
      if (a) lead -= 2;
    }
    if (!a) {
      // "192.168.1.1:8080": an IPv4 address with a port.
      size_t colon = core.rfind(':');
      // The part before the colon may hold no other colon, so the last group of an IPv6 address is
      // not taken for a port.
      if (colon != std::string_view::npos && allDigits(core.substr(colon + 1)) &&
          core.substr(0, colon).find(':') == std::string_view::npos && colon >= 3) {
        a = IpAddr::Parse(core.substr(0, colon));
        if (a) port = core.substr(colon);
      }
    }
    if (a) {
      out += run.substr(0, lead);
      out += ip(*a);
      out += port;
      out += run.substr(tail);
    } else {
      out += run;
    }
    i = j;
  }
  return out;
}

std::vector<model::Hop> redactor::hops(std::vector<model::Hop> list) {
  if (!on_) return list;
  for (model::Hop& h : list) {
    h.IP = ip(std::string_view(h.IP));
    h.Name.clear();
    h.Alias.clear();
    for (model::Responder& r : h.Others) r.IP = ip(std::string_view(r.IP));
    if (h.Direct) {
      h.Direct->IP = ip(std::string_view(h.Direct->IP));
      h.Direct->Name.clear();
      h.Direct->Alias.clear();
      for (model::Responder& r : h.Direct->Others) r.IP = ip(std::string_view(r.IP));
    }
  }
  return list;
}

void redactor::sample(model::Sample& s) {
  if (!on_) return;
  // Hops come before Direct, the order in which the streamed sample lines meet the addresses too;
  // swapping them would number aliases differently.
  if (s.Hops) {
    for (model::HopSample& h : *s.Hops) h.IP = ip(std::string_view(h.IP));
  }
  for (model::HopSample& h : s.Direct) h.IP = ip(std::string_view(h.IP));
}

model::Config redactor::config(model::Config c) {
  if (!on_) return c;
  c.Interface = text(c.Interface);
  c.Name = text(c.Name);
  c.Description = text(c.Description);
  return c;
}

}  // namespace tarnd::core
