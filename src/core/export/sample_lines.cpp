#include "core/export/sample_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "model/json_text.h"
#include "model/json_time.h"

namespace tarnd::core {
namespace {

// The quoted JSON text of every address met, after redaction.
class addrTexts {
 public:
  explicit addrTexts(redactor& r) : r_(r) {}

  const std::string& of(const IpAddr& a) {
    auto [it, fresh] = m_.try_emplace(a);
    if (fresh) {
      std::string plain = a.ToString();
      model::AppendJsonString(it->second, r_.on() ? r_.ip(std::string_view(plain)) : plain);
    }
    return it->second;
  }

 private:
  redactor& r_;
  std::unordered_map<IpAddr, std::string> m_;
};

// Looked-up texts of one route, filled as the rounds first need them so that
// the redactor meets addresses in round order.
struct routeTexts {
  const route* rt = nullptr;
  std::vector<const std::string*> at;  // index ttl-1
  const std::string* dst = nullptr;
};

class sampleWriter {
 public:
  sampleWriter(std::string& out, const RouteLookup& routes, redactor& r)
      : out_(out), routes_(routes), texts_(r) {}

  void round(const csample& cs) {
    routeTexts* rt = routeOf(cs.route);
    out_ += R"({"type":"sample","t":")";
    model::AppendTime(out_, cs.time(), model::TimeZone::kLocal);
    out_ += R"(","route":)";
    fmt::format_to(std::back_inserter(out_), "{}", cs.route);
    out_ += R"(,"hops":[)";
    for (size_t i = 0; i < cs.hops.size(); ++i) {
      if (i != 0) out_ += ',';
      hop(cs, cs.hops[i], rt, false);
    }
    out_ += ']';
    if (cs.finalOnly()) out_ += R"(,"finalOnly":true)";
    if (!cs.direct.empty()) {
      out_ += R"(,"direct":[)";
      for (size_t i = 0; i < cs.direct.size(); ++i) {
        if (i != 0) out_ += ',';
        hop(cs, cs.direct[i], rt, true);
      }
      out_ += ']';
    }
    out_ += "}\n";
  }

 private:
  routeTexts* routeOf(int32_t id) {
    if (id <= 0 || !routes_) return nullptr;
    if (last_ != nullptr && lastID_ == id) return last_;
    auto [it, fresh] = byID_.try_emplace(id);
    if (fresh) {
      it->second.rt = routes_(id);
      if (it->second.rt != nullptr) it->second.at.assign(it->second.rt->ips.size(), nullptr);
    }
    lastID_ = id;
    last_ = it->second.rt != nullptr ? &it->second : nullptr;
    return last_;
  }

  const std::string* routeAt(routeTexts& rt, int ttl) {
    const IpAddr& a = rt.rt->ips[static_cast<size_t>(ttl - 1)];
    if (!a.valid()) return nullptr;
    const std::string*& slot = rt.at[static_cast<size_t>(ttl - 1)];
    if (slot == nullptr) slot = &texts_.of(a);
    return slot;
  }

  const std::string* routeDst(routeTexts& rt) {
    if (!rt.rt->dst.valid()) return nullptr;
    if (rt.dst == nullptr) rt.dst = &texts_.of(rt.rt->dst);
    return rt.dst;
  }

  // The address a hop is written with; the same choice as toModel's.
  const std::string* address(const csample& cs, const chop& h, routeTexts* rt, bool direct) {
    const uint8_t key = direct ? static_cast<uint8_t>(h.ttl | kDirectIpKey) : h.ttl;
    if (!cs.ips.empty()) {
      if (auto it = cs.ips.find(key); it != cs.ips.end() && it->second.valid()) {
        return &texts_.of(it->second);
      }
    }
    const bool heard = !h.lost() || h.late();
    if (rt == nullptr || !heard) return nullptr;
    const std::string* ip = nullptr;
    if (!direct) {
      if (h.dst() && cs.finalOnly()) {
        ip = routeDst(*rt);
      } else if (h.ttl >= 1 && h.ttl <= rt->rt->ips.size()) {
        ip = routeAt(*rt, h.ttl);
      }
    }
    if (ip == nullptr && h.dst()) ip = routeDst(*rt);
    return ip;
  }

  void hop(const csample& cs, const chop& h, routeTexts* rt, bool direct) {
    out_ += R"({"ttl":)";
    fmt::format_to(std::back_inserter(out_), "{}", h.ttl);
    if (const std::string* ip = address(cs, h, rt, direct)) {
      out_ += R"(,"ip":)";
      out_ += *ip;
    }
    if (!h.lost() && h.rtt != 0) {
      // Whole microseconds as milliseconds: the shortest text of rtt/1000.
      out_ += R"(,"rtt":)";
      fmt::format_to(std::back_inserter(out_), "{}", h.rtt / 1000);
      if (uint32_t frac = h.rtt % 1000; frac != 0) {
        int digits = 3;
        while (frac % 10 == 0) {
          frac /= 10;
          --digits;
        }
        fmt::format_to(std::back_inserter(out_), ".{:0{}}", frac, digits);
      }
    }
    if (h.lost()) out_ += R"(,"lost":true)";
    if (h.kind != 0 && h.kind < kReplyKindNames.size()) {
      out_ += R"(,"kind":")";
      out_ += kReplyKindNames[h.kind];
      out_ += '"';
    }
    if (h.code != 0) fmt::format_to(std::back_inserter(out_), R"(,"code":{})", h.code);
    if (h.late()) out_ += R"(,"late":true)";
    if (!direct && (h.fl & kHopMpls) != 0) {
      if (auto it = cs.mpls.find(h.ttl); it != cs.mpls.end() && !it->second.empty()) {
        fmt::format_to(std::back_inserter(out_), R"(,"mpls":[{}])", fmt::join(it->second, ","));
      }
    }
    if (h.dst()) out_ += R"(,"dst":true)";
    out_ += '}';
  }

  std::string& out_;
  const RouteLookup& routes_;
  addrTexts texts_;
  std::unordered_map<int32_t, routeTexts> byID_;
  int32_t lastID_ = 0;
  routeTexts* last_ = nullptr;
};

}  // namespace

void appendSampleLines(std::string& out, std::span<const csample> rounds, const RouteLookup& routes,
                       redactor& r) {
  sampleWriter w(out, routes, r);
  // The first rounds tell how long a line is; room for the rest is made once.
  const size_t start = out.size();
  const size_t probe = std::min<size_t>(rounds.size(), 64);
  for (size_t i = 0; i < probe; ++i) w.round(rounds[i]);
  if (probe != 0) {
    const size_t perLine = (out.size() - start) / probe + 1;
    out.reserve(out.size() + perLine * (rounds.size() - probe) * 9 / 8);
  }
  for (size_t i = probe; i < rounds.size(); ++i) w.round(rounds[i]);
}

}  // namespace tarnd::core
