/*
 * Turns the text of one exported round into a csample by matching keys literally in their written
 * order, so that any departure ends in false. readSampleLine moves a cursor through the line and
 * readHop appends the hops, setting addresses aside as lineAddr entries because the route they are
 * compared with may not be known yet. placeAddrs stores them afterwards, using routeAddr to find
 * those the route already implies. An addrMemo carried from line to line saves parsing repeated
 * addresses again.
 */
#include "core/recording/sample_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "model/json_time.h"

namespace tarnd::core {
namespace {

// The bounds the general reader checks.
constexpr double kMaxRttMs = 4'294'967.295;
// The id is cast to int32_t after this check, so 2147483648 is refused instead of wrapping.
constexpr int64_t kMaxRoute = INT32_MAX;

// 1e22 is the largest power of ten that a double holds exactly, so the table must not grow.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The position moves only when a read succeeds, so a failed eat can be followed by a try for the
// next optional key. It never passes the end of the text, which substr relies on.
class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Consumes `lit` when the text goes on with it.
  bool eat(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  // A decimal integer without sign or leading zero, of at most 18 digits.
  bool uint(int64_t& out) {
    size_t j = i_;
    // Eighteen digits stay below the int64_t maximum, so v cannot overflow; a nineteenth digit is
    // caught by the check after the loop.
    int64_t v = 0;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9' && j - i_ < 18) v = v * 10 + (s_[j++] - '0');
    const size_t n = j - i_;
    if (n == 0 || n > 18 || (n > 1 && s_[i_] == '0')) return false;
    // Without this, "1.5" would be taken as 1 with ".5" left over.
    if (j < s_.size() && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E' || (s_[j] >= '0' && s_[j] <= '9'))) {
      return false;
    }
    i_ = j;
    out = v;
    return true;
  }
  // A non-negative decimal without exponent, correctly rounded.
  bool real(double& out) {
    const size_t start = i_;
    size_t j = i_;
    uint64_t m = 0;
    int digits = 0, frac = 0;
    auto run = [&](bool fraction) {
      const size_t from = j;
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
        // Nineteen digits still fit in 64 bits. Further ones are only counted, as m is used for at
        // most 15.
        if (digits < 19) m = m * 10 + static_cast<uint64_t>(s_[j] - '0');
        ++digits;
        if (fraction) ++frac;
        ++j;
      }
      return j - from;
    };
    const size_t whole = run(false);
    if (whole == 0 || (whole > 1 && s_[start] == '0')) return false;
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (run(true) == 0) return false;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) return false;
    // "12.001" gives m = 12001 and frac = 3, so 12001 / 1000. "1.23456789012345678" has 18 digits
    // and goes to from_chars.
    if (digits <= 15 && frac <= 22) {
      // Both exact, so the quotient is the correctly rounded value.
      out = static_cast<double>(m) / kPow10[frac];
    } else {
      auto r = std::from_chars(s_.data() + start, s_.data() + j, out);
      if (r.ec != std::errc() || r.ptr != s_.data() + j) return false;
    }
    i_ = j;
    return true;
  }
  // The text up to the next quote, which is consumed; only printable ASCII
  // without backslashes.
  bool plain(std::string_view& out) {
    size_t j = i_;
    while (j < s_.size() && s_[j] != '"') {
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++j;
    }
    if (j == s_.size()) return false;
    // A view into the line, valid only as long as the line's text.
    out = s_.substr(i_, j - i_);
    i_ = j + 1;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// One hop object into cs.hops or cs.direct, whose ttls must ascend.
bool readHop(cursor& c, addrMemo& memo, csample& cs, bool direct, std::vector<uint32_t>& labels,
             std::vector<lineAddr>& addrs) {
  int64_t ttl = 0, code = 0;
  double rtt = 0;
  bool lost = false, late = false, dst = false, hasIP = false;
  std::string_view ip, kind;
  if (!c.eat(R"({"ttl":)") || !c.uint(ttl) || ttl < 1 || ttl > 255) return false;
  if (c.eat(R"(,"ip":")")) {
    if (!c.plain(ip)) return false;
    hasIP = true;
  }
  if (c.eat(R"(,"rtt":)") && (!c.real(rtt) || rtt > kMaxRttMs)) return false;
  if (c.eat(R"(,"lost":)")) {
    if (!c.eat("true")) return false;
    lost = true;
  }
  if (c.eat(R"(,"kind":")") && !c.plain(kind)) return false;
  if (c.eat(R"(,"code":)") && !c.uint(code)) return false;
  if (c.eat(R"(,"late":)")) {
    if (!c.eat("true")) return false;
    late = true;
  }
  // The vector is shared by all hops of a line, so labels of the previous hop must go first.
  labels.clear();
  if (c.eat(R"(,"mpls":[)") && !c.eat("]")) {
    do {
      int64_t l = 0;
      if (!c.uint(l)) return false;
      labels.push_back(static_cast<uint32_t>(l));
    } while (c.eat(","));
    if (!c.eat("]")) return false;
  }
  if (c.eat(R"(,"dst":)")) {
    if (!c.eat("true")) return false;
    dst = true;
  }
  if (!c.eat("}")) return false;
  std::vector<chop>& into = direct ? cs.direct : cs.hops;
  const auto t = static_cast<uint8_t>(ttl);
  // Equal or falling ttls are left to the general reader.
  if (!into.empty() && into.back().ttl >= t) return false;
  chop h = makeChop(ttl, kind, code, lost, late, rtt, dst);
  if (!direct && !labels.empty()) {
    h.fl |= kHopMpls;
    cs.mpls[t] = labels;
  }
  into.push_back(h);
  if (hasIP) {
    const std::optional<IpAddr>& a = memo.parse(direct ? static_cast<uint8_t>(t | kDirectIpKey) : t, ip);
    // Text that does not parse is skipped without refusing the line. A regular hop's address
    // counts only when the hop was answered; a direct probe's is kept even when lost.
    if (a && (direct || (a->valid() && !lost))) {
      addrs.push_back(lineAddr{static_cast<uint8_t>(direct ? (t | kDirectIpKey) : t), direct, dst, *a});
    }
  }
  return true;
}

}  // namespace

const std::optional<IpAddr>& addrMemo::parse(uint8_t ttl, std::string_view text) {
  auto& [seen, addr] = byTtl[ttl];
  // A slot is reused only for identical text, and a failed parse is remembered too. The returned
  // reference changes with the next different text in that slot.
  if (seen != text) {
    seen.assign(text);
    addr = IpAddr::Parse(text);
  }
  return addr;
}

chop makeChop(int64_t ttl, std::string_view kind, int64_t code, bool lost, bool late, double rtt,
              bool dst) {
  chop c;
  c.ttl = static_cast<uint8_t>(std::clamp<int64_t>(ttl, 0, 255));
  // The index in the name table is the stored kind; an unknown name leaves the default.
  for (size_t i = 1; i < kReplyKindNames.size(); ++i) {
    if (kReplyKindNames[i] == kind) c.kind = static_cast<uint8_t>(i);
  }
  c.code = static_cast<uint8_t>(std::clamp<int64_t>(code, 0, 255));
  if (lost) {
    c.fl |= kHopLost;
    if (late) c.fl |= kHopLate;
  } else {
    // 12.001 ms becomes 12001 µs and 0 becomes 1. The upper bound is the uint32_t maximum, which
    // keeps the cast defined.
    double us = std::round(rtt * 1000.0);
    c.rtt = static_cast<uint32_t>(std::clamp(us, 1.0, 4'294'967'295.0));
  }
  if (dst) c.fl |= kHopDst;
  return c;
}

bool readSampleLine(std::string_view line, addrMemo& memo, csample& cs, int64_t& ns,
                    std::vector<lineAddr>& addrs) {
  // Expects a fresh cs: hops left from another line would upset the ttl order check, and flags are
  // only added.
  cursor c(line);
  std::string_view t;
  int64_t route = 0;
  if (!c.eat(R"({"type":"sample","t":")") || !c.plain(t)) return false;
  Expected<WallTime> when = model::ParseTime(t);
  if (!when) return false;
  // Kept beside the millisecond time so that rounds within one millisecond can still be ordered.
  ns = when->time_since_epoch().count();
  cs.t = UnixMillis(*when);
  if (!c.eat(R"(,"route":)") || !c.uint(route) || route > kMaxRoute) return false;
  cs.route = static_cast<int32_t>(route);
  if (!c.eat(R"(,"hops":[)")) return false;
  std::vector<uint32_t> labels;
  cs.hops.reserve(memo.hops);
  if (!c.peek(']')) {
    do {
      if (!readHop(c, memo, cs, false, labels, addrs)) return false;
    } while (c.eat(","));
  }
  if (!c.eat("]")) return false;
  memo.hops = cs.hops.size();
  if (c.eat(R"(,"finalOnly":)")) {
    if (!c.eat("true")) return false;
    cs.fl |= kSampleFinalOnly;
  }
  if (c.eat(R"(,"direct":[)")) {
    if (!c.peek(']')) {
      do {
        if (!readHop(c, memo, cs, true, labels, addrs)) return false;
      } while (c.eat(","));
    }
    if (!c.eat("]")) return false;
  }
  // Even a single blank after the closing brace refuses the line.
  return c.eat("}") && c.done();
}

IpAddr routeAddr(const route* rt, uint8_t ttl, bool finalOnly, bool dst) {
  if (rt == nullptr) return IpAddr();
  const bool atTtl = ttl >= 1 && ttl <= rt->ips.size() && rt->ips[ttl - 1].valid();
  // A ttl beyond the path, or one whose address is unknown, falls back to the destination: ttl 130
  // on a three-hop route gives rt->dst.
  return (finalOnly && dst) || !atTtl ? rt->dst : rt->ips[ttl - 1];
}

void placeAddrs(csample& cs, std::span<const lineAddr> addrs, const route* rt) {
  for (const lineAddr& a : addrs) {
    if (a.direct || a.addr != routeAddr(rt, a.key, cs.finalOnly(), a.dst)) cs.ips[a.key] = a.addr;
  }
}

}  // namespace tarnd::core
