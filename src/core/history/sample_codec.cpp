#include "core/history/sample_codec.h"

#include <algorithm>
#include <span>

#include "core/history/addr_bytes.h"
#include "core/history/record_format.h"
#include "core/history/varint.h"

namespace tarnd::core {
namespace {

// Fixed bytes of one hop entry, in order.
constexpr size_t kHopFixedSize = 4;

const std::vector<uint32_t>* LabelsOf(const csample& s, uint8_t ttl) {
  auto it = s.mpls.find(ttl);
  return it == s.mpls.end() ? nullptr : &it->second;
}

// The bytes the labels of the MPLS hops of `hops` take at most. Every hop
// with the flag writes its ttl's stack, so a ttl that appears twice (a
// direct probe beside the regular hop, or a decoded round that repeats a
// ttl) writes it twice.
size_t MaxLabelBytes(const std::vector<chop>& hops, const csample& s) {
  size_t n = 0;
  for (const chop& h : std::span(hops).first(std::min(hops.size(), kMaxSampleHops))) {
    if (!(h.fl & kHopMpls)) continue;
    const std::vector<uint32_t>* labels = LabelsOf(s, h.ttl);
    n += labels != nullptr ? std::min(labels->size(), kMaxMplsLabels) * kMaxVarintLen : 0;
  }
  return n;
}

// An upper bound of the encoded size, so encoding writes through a pointer.
size_t MaxEncodedSize(const csample& s) {
  size_t n = 3 * kMaxVarintLen + 1;
  // Per hop: the fixed bytes, the RTT and the label count.
  n += (s.hops.size() + s.direct.size()) * (kHopFixedSize + 2 * kMaxVarintLen);
  n += MaxLabelBytes(s.hops, s) + MaxLabelBytes(s.direct, s);
  n += s.ips.size() * (1 + kMaxAddrLen);
  return n;
}

uint8_t* PutHops(uint8_t* p, const std::vector<chop>& hops, const csample& s) {
  // Builders keep at most one entry per ttl, so a list never exceeds the
  // decoder's limit; the cut only guards that promise.
  const size_t n = std::min(hops.size(), kMaxSampleHops);
  p += PutUvarintAt(p, n);
  for (const chop& h : std::span(hops).first(n)) {
    p[0] = h.ttl;
    p[1] = h.fl;
    p[2] = h.kind;
    p[3] = h.code;
    p += kHopFixedSize;
    // The readers decide from the same flag whether an rtt follows, so the tests must agree or the
    // later fields shift.
    if (!(h.fl & kHopLost)) p += PutUvarintAt(p, h.rtt);
    if (h.fl & kHopMpls) {
      const std::vector<uint32_t>* labels = LabelsOf(s, h.ttl);
      // A router may quote a deeper stack than the decoder takes back; the
      // labels beyond it are dropped so that the round stays readable.
      size_t count = labels != nullptr ? std::min(labels->size(), kMaxMplsLabels) : 0;
      p += PutUvarintAt(p, count);
      for (size_t i = 0; i < count; ++i) p += PutUvarintAt(p, (*labels)[i]);
    }
  }
  return p;
}

void ReadHops(ByteCursor& c, std::vector<chop>& hops, csample& s) {
  uint64_t n = c.Uvarint();
  // Checked before the resize, so a corrupt count can't ask for a huge allocation.
  if (n > kMaxSampleHops) c.Fail();
  if (!c.ok()) return;
  hops.resize(static_cast<size_t>(n));
  for (chop& h : hops) {
    auto fixed = c.Bytes(kHopFixedSize);
    if (!c.ok()) return;
    h.ttl = fixed[0];
    h.fl = fixed[1];
    h.kind = fixed[2];
    h.code = fixed[3];
    h.rtt = (h.fl & kHopLost) ? 0 : static_cast<uint32_t>(c.Uvarint());
    if (h.fl & kHopMpls) {
      uint64_t count = c.Uvarint();
      if (count > kMaxMplsLabels) c.Fail();
      if (!c.ok()) return;
      std::vector<uint32_t>& labels = s.mpls[h.ttl];
      labels.resize(static_cast<size_t>(count));
      for (uint32_t& l : labels) l = static_cast<uint32_t>(c.Uvarint());
    }
  }
}

// Readers of bytes this process encoded: no bounds, the encoder's own limits.
void OwnHops(const uint8_t*& p, std::vector<chop>& hops, csample& s) {
  const size_t n = static_cast<size_t>(OwnUvarint(p));
  hops.resize(n);
  for (chop& h : hops) {
    h.ttl = p[0];
    h.fl = p[1];
    h.kind = p[2];
    h.code = p[3];
    p += kHopFixedSize;
    h.rtt = (h.fl & kHopLost) ? 0 : static_cast<uint32_t>(OwnUvarint(p));
    if (h.fl & kHopMpls) {
      std::vector<uint32_t>& labels = s.mpls[h.ttl];
      labels.resize(static_cast<size_t>(OwnUvarint(p)));
      for (uint32_t& l : labels) l = static_cast<uint32_t>(OwnUvarint(p));
    }
  }
}

}  // namespace

std::vector<uint8_t>& EncodeScratch() {
  thread_local std::vector<uint8_t> buf;
  buf.clear();
  return buf;
}

void encodeSample(std::vector<uint8_t>& dst, const csample& s, int64_t base) {
  size_t at = dst.size();
  dst.resize(at + MaxEncodedSize(s));
  uint8_t* p = dst.data() + at;
  // Unsigned subtraction wraps for a time before the base, and the decoders' unsigned addition
  // wraps back to the same time.
  p += PutUvarintAt(p, static_cast<uint64_t>(s.t) - static_cast<uint64_t>(base));
  // Sign extension makes a negative route a ten-byte varint; the decoders keep the low 32 bits, so
  // -1 comes back as -1.
  p += PutUvarintAt(p, static_cast<uint64_t>(static_cast<int64_t>(s.route)));
  *p++ = s.fl;
  p = PutHops(p, s.hops, s);
  p = PutHops(p, s.direct, s);
  size_t valid = 0;
  // The count precedes the entries, so valid addresses are counted first, with the same test the
  // loop below uses to skip.
  for (const auto& [key, addr] : s.ips) valid += addr.valid() ? 1 : 0;
  p += PutUvarintAt(p, valid);
  for (const auto& [key, addr] : s.ips) {  // std::map: ascending keys
    if (!addr.valid()) continue;
    *p++ = key;
    p += PutAddrAt(p, addr);
  }
  dst.resize(static_cast<size_t>(p - dst.data()));
}

Expected<void> decodeSampleInto(std::span<const uint8_t> payload, int64_t base, csample& out) {
  // The hop lists are resized and overwritten, but the maps would keep keys of the previous round.
  out.mpls.clear();
  out.ips.clear();
  ByteCursor c(payload);
  out.t = static_cast<int64_t>(static_cast<uint64_t>(base) + c.Uvarint());  // wraps, never UB
  out.route = static_cast<int32_t>(static_cast<uint32_t>(c.Uvarint()));
  out.fl = c.Byte();
  ReadHops(c, out.hops, out);
  ReadHops(c, out.direct, out);
  uint64_t n = c.Uvarint();
  if (n > kMaxSampleAddrs) c.Fail();
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    uint8_t key = c.Byte();
    IpAddr a = ReadAddr(c, /*allow_absent=*/false);
    if (c.ok()) out.ips[key] = std::move(a);
  }
  if (!c.ok()) return Fail(kErrCorruptRecord);
  return {};
}

void decodeOwnSampleInto(const uint8_t* p, int64_t base, csample& out) {
  if (!out.mpls.empty()) out.mpls.clear();
  out.t = static_cast<int64_t>(static_cast<uint64_t>(base) + OwnUvarint(p));
  out.route = static_cast<int32_t>(static_cast<uint32_t>(OwnUvarint(p)));
  out.fl = *p++;
  OwnHops(p, out.hops, out);
  OwnHops(p, out.direct, out);
  // Keys come in ascending order: entries whose key the value already holds
  // are overwritten in place, so a reused value seldom allocates.
  const size_t n = static_cast<size_t>(OwnUvarint(p));
  // Merges the ascending keys into the existing map. With keys 1, 3, 5 held and 1, 4 arriving, 1
  // is overwritten, 3 is erased, 4 is inserted before 5, and the final erase removes 5.
  auto it = out.ips.begin();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t key = p[0];
    const IpAddr a = IpAddr::FromBytes(std::span<const uint8_t>(p + 2, p[1]));
    p += 2 + p[1];
    while (it != out.ips.end() && it->first < key) it = out.ips.erase(it);
    if (it != out.ips.end() && it->first == key) {
      it->second = a;
      ++it;
    } else {
      out.ips.emplace_hint(it, key, a);
    }
  }
  out.ips.erase(it, out.ips.end());
}

std::optional<int64_t> peekSampleTime(std::span<const uint8_t> payload, int64_t base) {
  ByteCursor c(payload);
  // The time delta is the first field, so one varint is enough.
  uint64_t delta = c.Uvarint();
  if (!c.ok()) return std::nullopt;
  return static_cast<int64_t>(static_cast<uint64_t>(base) + delta);
}

Expected<csample> decodeSample(std::span<const uint8_t> payload, int64_t base) {
  csample s;
  if (auto r = decodeSampleInto(payload, base, s); !r) return Fail(r.error());
  return s;
}

}  // namespace tarnd::core
