#include "core/history/ring_codec.h"

#include <span>

#include "core/history/addr_bytes.h"
#include "core/history/varint.h"

namespace tarnd::core {
namespace {

// Bits of a round's first byte: what it shares with the round before it.
enum : uint8_t {
  kSameStep = 1,     // the same time step (no step change follows)
  kSameRoute = 2,    // the same route id
  kSameFlags = 4,    // the same csample::fl
  kSameHops = 8,     // the same hop count, and every hop's ttl, flags, kind and code
  kSameDirect = 16,  // as kSameHops, for the direct probes
  kSameAddrs = 32,   // the same csample::ips
  kSameLabels = 64,  // the same csample::mpls
};

// Bits of a changed hop's field mask: the fields written after it.
enum : uint8_t { kHopTtl = 1, kHopFl = 2, kHopKind = 4, kHopCode = 8 };

uint64_t Zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t Unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// What hop i of a list is compared with: the previous round's hop i, or
// for a hop beyond that round's list, one after the hop before it.
chop Reference(const std::vector<chop>& prev, const std::vector<chop>& cur, size_t i) {
  if (i < prev.size()) return prev[i];
  chop h;
  h.ttl = static_cast<uint8_t>(i == 0 ? 1 : cur[i - 1].ttl + 1);
  return h;
}

uint8_t FieldMask(const chop& ref, const chop& h) {
  return (h.ttl != ref.ttl ? kHopTtl : 0) | (h.fl != ref.fl ? kHopFl : 0) |
         (h.kind != ref.kind ? kHopKind : 0) | (h.code != ref.code ? kHopCode : 0);
}

bool SameLayout(const std::vector<chop>& prev, const std::vector<chop>& cur) {
  if (prev.size() != cur.size()) return false;
  for (size_t i = 0; i < cur.size(); ++i) {
    if (FieldMask(prev[i], cur[i]) != 0) return false;
  }
  return true;
}

// The hop count, a bitmap of the hops whose fields changed, and for each of
// those its field mask and the changed fields.
void PutLayout(std::vector<uint8_t>& dst, const std::vector<chop>& prev,
               const std::vector<chop>& cur) {
  PutUvarint(dst, cur.size());
  const size_t bitmap = dst.size();
  dst.resize(bitmap + (cur.size() + 7) / 8);
  for (size_t i = 0; i < cur.size(); ++i) {
    const chop& h = cur[i];
    const uint8_t mask = FieldMask(Reference(prev, cur, i), h);
    if (mask == 0) continue;
    dst[bitmap + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    dst.push_back(mask);
    if (mask & kHopTtl) dst.push_back(h.ttl);
    if (mask & kHopFl) dst.push_back(h.fl);
    if (mask & kHopKind) dst.push_back(h.kind);
    if (mask & kHopCode) dst.push_back(h.code);
  }
}

const uint8_t* ReadLayout(const uint8_t* p, std::vector<chop>& hops) {
  const size_t before = hops.size();
  const size_t n = static_cast<size_t>(OwnUvarint(p));
  hops.resize(n);
  const uint8_t* bitmap = p;
  p += (n + 7) / 8;
  for (size_t i = 0; i < n; ++i) {
    chop& h = hops[i];
    if (i >= before) h = chop{.ttl = static_cast<uint8_t>(i == 0 ? 1 : hops[i - 1].ttl + 1)};
    if (!(bitmap[i / 8] & (1u << (i % 8)))) continue;
    const uint8_t mask = *p++;
    if (mask & kHopTtl) h.ttl = *p++;
    if (mask & kHopFl) h.fl = *p++;
    if (mask & kHopKind) h.kind = *p++;
    if (mask & kHopCode) h.code = *p++;
  }
  return p;
}

// Every answered hop's rtt, as its change from the previous round's hop i
// (0 for a hop beyond that round's list).
void PutRtts(std::vector<uint8_t>& dst, const std::vector<chop>& prev,
             const std::vector<chop>& cur) {
  for (size_t i = 0; i < cur.size(); ++i) {
    if (cur[i].lost()) continue;
    const int64_t ref = i < prev.size() ? prev[i].rtt : 0;
    PutUvarint(dst, Zigzag(static_cast<int64_t>(cur[i].rtt) - ref));
  }
}

// `hops` holds the new layout, and the previous round's rtts (0 beyond its
// list, where ReadLayout made new entries).
const uint8_t* ReadRtts(const uint8_t* p, std::vector<chop>& hops) {
  for (chop& h : hops) {
    if (h.lost()) {
      h.rtt = 0;
    } else {
      h.rtt = static_cast<uint32_t>(static_cast<int64_t>(h.rtt) + Unzigzag(OwnUvarint(p)));
    }
  }
  return p;
}

void PutBody(std::vector<uint8_t>& dst, const csample& prev, const csample& cur, ringClock& clock) {
  // Unsigned arithmetic: any two times differ by a value that wraps back.
  const uint64_t dt = static_cast<uint64_t>(cur.t) - static_cast<uint64_t>(clock.t);
  const int64_t ddt = static_cast<int64_t>(dt - static_cast<uint64_t>(clock.step));
  clock = ringClock{cur.t, static_cast<int64_t>(dt)};
  const bool sameHops = SameLayout(prev.hops, cur.hops);
  const bool sameDirect = SameLayout(prev.direct, cur.direct);
  const bool sameAddrs = prev.ips == cur.ips;
  const bool sameLabels = prev.mpls == cur.mpls;
  dst.push_back((ddt == 0 ? kSameStep : 0) | (cur.route == prev.route ? kSameRoute : 0) |
                (cur.fl == prev.fl ? kSameFlags : 0) | (sameHops ? kSameHops : 0) |
                (sameDirect ? kSameDirect : 0) | (sameAddrs ? kSameAddrs : 0) |
                (sameLabels ? kSameLabels : 0));
  if (ddt != 0) PutUvarint(dst, Zigzag(ddt));
  if (cur.route != prev.route) PutUvarint(dst, static_cast<uint32_t>(cur.route));
  if (cur.fl != prev.fl) dst.push_back(cur.fl);
  if (!sameHops) PutLayout(dst, prev.hops, cur.hops);
  if (!sameDirect) PutLayout(dst, prev.direct, cur.direct);
  PutRtts(dst, prev.hops, cur.hops);
  PutRtts(dst, prev.direct, cur.direct);
  if (!sameAddrs) {
    PutUvarint(dst, cur.ips.size());
    for (const auto& [key, addr] : cur.ips) {
      uint8_t buf[kMaxAddrLen];
      dst.push_back(key);
      dst.insert(dst.end(), buf, buf + PutAddrAt(buf, addr));
    }
  }
  if (!sameLabels) {
    PutUvarint(dst, cur.mpls.size());
    for (const auto& [ttl, labels] : cur.mpls) {
      dst.push_back(ttl);
      PutUvarint(dst, labels.size());
      for (uint32_t l : labels) PutUvarint(dst, l);
    }
  }
}

// Keys come in ascending order: entries whose key `ips` already holds are
// overwritten in place, so a reused value seldom allocates.
const uint8_t* ReadAddrs(const uint8_t* p, std::map<uint8_t, IpAddr>& ips) {
  const size_t n = static_cast<size_t>(OwnUvarint(p));
  auto it = ips.begin();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t key = p[0];
    const IpAddr a = IpAddr::FromBytes(std::span<const uint8_t>(p + 2, p[1]));
    p += 2 + p[1];
    while (it != ips.end() && it->first < key) it = ips.erase(it);
    if (it != ips.end() && it->first == key) {
      it->second = a;
      ++it;
    } else {
      ips.emplace_hint(it, key, a);
    }
  }
  ips.erase(it, ips.end());
  return p;
}

const uint8_t* ReadLabels(const uint8_t* p, std::map<uint8_t, std::vector<uint32_t>>& mpls) {
  mpls.clear();
  const size_t n = static_cast<size_t>(OwnUvarint(p));
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint32_t>& labels = mpls[*p++];
    labels.resize(static_cast<size_t>(OwnUvarint(p)));
    for (uint32_t& l : labels) l = static_cast<uint32_t>(OwnUvarint(p));
  }
  return p;
}

// Reads a body's first byte and time; returns the first byte.
uint8_t ReadTime(const uint8_t*& p, ringClock& clock) {
  const uint8_t same = *p++;
  const uint64_t ddt = (same & kSameStep) ? 0 : static_cast<uint64_t>(Unzigzag(OwnUvarint(p)));
  const uint64_t dt = static_cast<uint64_t>(clock.step) + ddt;
  const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(clock.t) + dt);
  clock = ringClock{t, static_cast<int64_t>(dt)};
  return same;
}

}  // namespace

void ResetRingRound(csample& out) {
  out.t = 0;
  out.route = 0;
  out.fl = 0;
  out.hops.clear();
  out.direct.clear();
  if (!out.ips.empty()) out.ips.clear();
  if (!out.mpls.empty()) out.mpls.clear();
}

void EncodeRingRound(std::vector<uint8_t>& dst, const csample& prev, const csample& cur,
                     ringClock& clock) {
  thread_local std::vector<uint8_t> body;
  body.clear();
  PutBody(body, prev, cur, clock);
  PutUvarint(dst, body.size());
  dst.insert(dst.end(), body.begin(), body.end());
}

const uint8_t* DecodeRingRound(const uint8_t* p, ringClock& clock, csample& out) {
  const size_t len = static_cast<size_t>(OwnUvarint(p));
  const uint8_t* end = p + len;
  const uint8_t same = ReadTime(p, clock);
  out.t = clock.t;
  if (!(same & kSameRoute)) out.route = static_cast<int32_t>(static_cast<uint32_t>(OwnUvarint(p)));
  if (!(same & kSameFlags)) out.fl = *p++;
  if (!(same & kSameHops)) p = ReadLayout(p, out.hops);
  if (!(same & kSameDirect)) p = ReadLayout(p, out.direct);
  p = ReadRtts(p, out.hops);
  p = ReadRtts(p, out.direct);
  if (!(same & kSameAddrs)) p = ReadAddrs(p, out.ips);
  if (!(same & kSameLabels)) p = ReadLabels(p, out.mpls);
  return end;
}

const uint8_t* SkipRingRound(const uint8_t* p, ringClock& clock) {
  const size_t len = static_cast<size_t>(OwnUvarint(p));
  const uint8_t* end = p + len;
  ReadTime(p, clock);
  return end;
}

}  // namespace tarnd::core
