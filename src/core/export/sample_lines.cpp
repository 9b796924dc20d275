#include "core/export/sample_lines.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "model/json_text.h"
#include "model/json_time.h"

namespace tarnd::core {
namespace {

// Appends to a string through a raw pointer: room is made per hop, so the
// many small pieces of a line cost a copy each and nothing more. The bytes
// past the text are never initialised (a recording of the largest window is
// hundreds of MiB), and large buffers ask for huge pages, which cuts the page
// faults of filling them by a factor of 512.
class sink {
 public:
  explicit sink(std::string& s) : s_(s), n_(s.size()) {}
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;
  ~sink() { s_.resize(n_); }

  size_t size() const { return n_; }
  // At least `k` more bytes may be put before the next call.
  void room(size_t k) {
    if (n_ + k <= s_.size()) return;
    const size_t want = std::max(n_ + k, s_.size() + s_.size() / 2 + 4096);
    if (want > s_.capacity()) {
      s_.reserve(want);
      adviseHugePages(s_.data(), s_.capacity());
    }
    s_.resize_and_overwrite(want, [](char*, size_t n) { return n; });
  }
  void put(std::string_view v) {
    std::memcpy(s_.data() + n_, v.data(), v.size());
    n_ += v.size();
  }
  void put(char c) { s_[n_++] = c; }
  void num(uint64_t v) {
    fmt::format_int f(v);
    put(std::string_view(f.data(), f.size()));
  }

 private:
  static void adviseHugePages(char* p, size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = 2u << 20;
    if (n < 4 * kHuge) return;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advice only
#else
    (void)p;
    (void)n;
#endif
  }

  std::string& s_;
  size_t n_;
};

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
  sampleWriter(sink& out, const RouteLookup& routes, redactor& r)
      : out_(out), routes_(routes), texts_(r) {}

  void round(const csample& cs) {
    routeTexts* rt = routeOf(cs.route);
    time_.clear();
    model::AppendTime(time_, cs.time(), model::TimeZone::kLocal);
    out_.room(96 + time_.size());
    out_.put(R"({"type":"sample","t":")");
    out_.put(time_);
    out_.put(R"(","route":)");
    if (cs.route < 0) out_.put('-');
    out_.num(cs.route < 0 ? 0 - static_cast<uint64_t>(cs.route) : static_cast<uint64_t>(cs.route));
    out_.put(R"(,"hops":[)");
    for (size_t i = 0; i < cs.hops.size(); ++i) hop(cs, cs.hops[i], rt, false, i != 0);
    out_.room(64);
    out_.put(']');
    if (cs.finalOnly()) out_.put(R"(,"finalOnly":true)");
    if (!cs.direct.empty()) {
      out_.put(R"(,"direct":[)");
      for (size_t i = 0; i < cs.direct.size(); ++i) hop(cs, cs.direct[i], rt, true, i != 0);
      out_.room(8);
      out_.put(']');
    }
    out_.put("}\n");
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

  void hop(const csample& cs, const chop& h, routeTexts* rt, bool direct, bool comma) {
    const std::string* ip = address(cs, h, rt, direct);
    const std::vector<uint32_t>* labels = nullptr;
    if (!direct && (h.fl & kHopMpls) != 0) {
      if (auto it = cs.mpls.find(h.ttl); it != cs.mpls.end() && !it->second.empty()) labels = &it->second;
    }
    out_.room(160 + (ip != nullptr ? ip->size() : 0) + (labels != nullptr ? 11 * labels->size() : 0));
    if (comma) out_.put(',');
    out_.put(R"({"ttl":)");
    out_.num(h.ttl);
    if (ip != nullptr) {
      out_.put(R"(,"ip":)");
      out_.put(*ip);
    }
    if (!h.lost() && h.rtt != 0) {
      // Whole microseconds as milliseconds: the shortest text of rtt/1000.
      out_.put(R"(,"rtt":)");
      out_.num(h.rtt / 1000);
      if (uint32_t frac = h.rtt % 1000; frac != 0) {
        char d[4] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                     static_cast<char>('0' + frac % 10)};
        size_t n = 4;
        while (d[n - 1] == '0') --n;
        out_.put(std::string_view(d, n));
      }
    }
    if (h.lost()) out_.put(R"(,"lost":true)");
    if (h.kind != 0 && h.kind < kReplyKindNames.size()) {
      out_.put(R"(,"kind":")");
      out_.put(kReplyKindNames[h.kind]);
      out_.put('"');
    }
    if (h.code != 0) {
      out_.put(R"(,"code":)");
      out_.num(h.code);
    }
    if (h.late()) out_.put(R"(,"late":true)");
    if (labels != nullptr) {
      out_.put(R"(,"mpls":[)");
      for (size_t i = 0; i < labels->size(); ++i) {
        if (i != 0) out_.put(',');
        out_.num((*labels)[i]);
      }
      out_.put(']');
    }
    if (h.dst()) out_.put(R"(,"dst":true)");
    out_.put('}');
  }

  sink& out_;
  std::string time_;
  const RouteLookup& routes_;
  addrTexts texts_;
  std::unordered_map<int32_t, routeTexts> byID_;
  int32_t lastID_ = 0;
  routeTexts* last_ = nullptr;
};

}  // namespace

void appendSampleLines(std::string& out, std::span<const csample> rounds, const RouteLookup& routes,
                       redactor& r) {
  sink to(out);
  sampleWriter w(to, routes, r);
  // The first rounds tell how long a line is; room for the rest is made once.
  const size_t start = to.size();
  const size_t probe = std::min<size_t>(rounds.size(), 64);
  for (size_t i = 0; i < probe; ++i) w.round(rounds[i]);
  if (probe != 0) {
    const size_t perLine = (to.size() - start) / probe + 1;
    to.room(perLine * (rounds.size() - probe) * 17 / 16);
  }
  for (size_t i = probe; i < rounds.size(); ++i) w.round(rounds[i]);
}

}  // namespace tarnd::core
