/*
 * Pins the byte layout of the sample, route and aggregate codecs and of the varints beneath them,
 * and checks which payloads the decoders refuse. Each codec is tried from two sides: values built
 * here are encoded, decoded and compared, then payloads cut short or past a limit must fail.
 * RichSample() and RichAgg() give values that the tests copy and alter. SampleWith(), Hops(),
 * Addrs() and Cat() put sample payloads together section by section, so that a single count or
 * length can be wrong while the rest stays valid.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/history/agg_codec.h"
#include "core/history/record_format.h"
#include "core/history/route_codec.h"
#include "core/history/sample_codec.h"
#include "core/history/varint.h"

namespace tarnd::core {
namespace {

using Bytes = std::vector<uint8_t>;

// The text must parse: the result is taken without a test.
IpAddr Ip(std::string_view text) { return IpAddr::Parse(text).value(); }

constexpr int64_t kBase = 1767225600000;  // 2026-01-01T00:00:00Z in ms

Bytes Encode(const csample& s, int64_t base = kBase) {
  Bytes b;
  encodeSample(b, s, base);
  return b;
}

// A round with every feature: lost, late, destination and MPLS hops, direct
// probes and address exceptions of both kinds and families.
csample RichSample() {
  csample s;
  // 45296789 ms is 12:34:56.789 into the day.
  s.t = kBase + 45296789;
  s.route = 7;
  s.hops = {
      {.ttl = 1, .fl = 0, .kind = 1, .code = 0, .rtt = 812},
      {.ttl = 2, .fl = kHopLost, .kind = 0, .code = 0, .rtt = 0},
      {.ttl = 3, .fl = kHopMpls, .kind = 1, .code = 0, .rtt = 20000000},
      {.ttl = 4, .fl = kHopLost | kHopLate, .kind = 1, .code = 0, .rtt = 0},
      {.ttl = 9, .fl = kHopDst, .kind = 3, .code = 3, .rtt = 4294967295u},
  };
  s.direct = {{.ttl = 3, .fl = 0, .kind = 2, .code = 0, .rtt = 1}};
  // TTL 3 has two addresses, one for the hop and one for the direct probe; kDirectIpKey in the key
  // keeps them apart in one map.
  s.ips = {{1, Ip("10.66.0.1")},
           {3, Ip("fd66::3")},
           {9, Ip("::ffff:10.66.9.9")},
           {3 | kDirectIpKey, Ip("10.66.3.3")}};
  // 1048575 is the largest value a 20-bit MPLS label can hold.
  s.mpls = {{3, {16, 1048575, 0}}};
  return s;
}

TEST(SampleCodec, ExactBytesOfASteadyRound) {
  csample s;
  // As a varint, 500 is 0xF4 0x03: the low seven bits, 116, with the continuation bit set, then 3
  // × 128.
  s.t = kBase + 500;
  s.route = 3;
  // A hop is written as ttl, fl, kind, code, rtt, and 300 becomes 0xAC 0x02. The hop count, 2,
  // stands in front, and the first 0 after the hops is the empty direct list.
  s.hops = {{.ttl = 1, .fl = 0, .kind = 1, .code = 0, .rtt = 300},
            {.ttl = 2, .fl = kHopDst, .kind = 2, .code = 0, .rtt = 1}};
  // Addresses all as the route gives them: the address section is one 0 byte.
  EXPECT_EQ(Encode(s), Bytes({0xF4, 0x03, 3, 0, 2, 1, 0, 1, 0, 0xAC, 0x02, 2, 4, 2, 0, 1, 0, 0}));
}

TEST(SampleCodec, RoundTripsEveryField) {
  csample plain;
  plain.t = kBase;
  csample final_only = RichSample();
  final_only.fl = kSampleFinalOnly;
  final_only.hops = {{.ttl = 12, .fl = kHopDst, .kind = 5, .code = 0, .rtt = 77}};
  final_only.direct.clear();
  // Label stacks are written inside their hop, and hop 3 is gone from this round.
  final_only.mpls.clear();
  final_only.ips = {{12, Ip("2001:db8::12")}};
  csample max_labels = RichSample();
  max_labels.mpls[3] = std::vector<uint32_t>(kMaxMplsLabels, 1);
  // The upper limits together: the last millisecond of the day, the largest 32-bit route and, with
  // the TTL 0 hop added below, as many hops as a sample may have.
  csample wide;
  wide.t = kBase + 86399999;
  wide.route = 2147483647;
  // An int counter, since a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int ttl = 1; ttl <= 255; ++ttl) {
    wide.hops.push_back({.ttl = static_cast<uint8_t>(ttl), .fl = 0, .kind = 1, .code = 0,
                         .rtt = static_cast<uint32_t>(ttl * 1000)});
    wide.ips[static_cast<uint8_t>(ttl)] = IpAddr::V4({10, 66, 1, static_cast<uint8_t>(ttl)});
  }
  wide.hops.insert(wide.hops.begin(), {.ttl = 0, .fl = kHopLost, .kind = 0, .code = 0, .rtt = 0});
  ASSERT_EQ(wide.hops.size(), kMaxSampleHops);

  const std::vector<csample> all = {plain, RichSample(), final_only, max_labels, wide};
  for (const csample& s : all) {
    Bytes b = Encode(s);
    auto got = decodeSample(b, kBase);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, s);
    EXPECT_EQ(Encode(*got), b);  // equal samples encode to equal bytes
  }
  // The reader of bytes this process wrote gives the same, also into one
  // value reused across rounds whose address maps partly overlap.
  csample reused;
  // With five samples the step of 3 visits 0, 3, 1, 4, 2 and repeats, three times over. Each
  // decode so lands on the leavings of a different sample, which must not show in the result.
  for (size_t i = 0; i < 3 * all.size(); ++i) {
    const csample& s = all[(i * 3) % all.size()];
    // No length is passed, so the bytes must be a whole sample. The temporary vector lives until
    // the end of this statement.
    decodeOwnSampleInto(Encode(s).data(), kBase, reused);
    EXPECT_EQ(reused, s) << i;
  }
}

// A router may quote a deeper label stack than a record holds: the round is
// still written readable, with the top of the stack.
TEST(SampleCodec, DeepLabelStackIsCutNotLost) {
  csample deep = RichSample();
  std::vector<uint32_t> labels(kMaxMplsLabels + 4);
  // All labels differ, so the comparison shows that the first kMaxMplsLabels were kept and not
  // some others.
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint32_t>(100 + i);
  deep.mpls[3] = labels;
  auto got = decodeSample(Encode(deep), kBase);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  labels.resize(kMaxMplsLabels);
  deep.mpls[3] = labels;
  EXPECT_EQ(*got, deep);
}

// A decoded round may repeat a ttl; every MPLS entry of that ttl writes the
// ttl's whole stack again, and the encoder's room must allow for each.
TEST(SampleCodec, RepeatedMplsTtlsFitTheEncodersRoom) {
  csample s;
  s.t = kBase + 1;
  for (int i = 0; i < 64; ++i) {
    // 0xFFFFFFFF takes five bytes, the most a 32-bit value needs. The 128 entries share one stack
    // in the map but write it 128 times, so room counted once per TTL would fall far short.
    s.hops.push_back({.ttl = 3, .fl = kHopMpls, .kind = 1, .code = 0, .rtt = 0xFFFFFFFF});
    s.direct.push_back({.ttl = 3, .fl = kHopMpls, .kind = 1, .code = 0, .rtt = 0xFFFFFFFF});
  }
  s.mpls[3] = std::vector<uint32_t>(kMaxMplsLabels, 0xFFFFFFFF);
  Bytes b = Encode(s);
  auto got = decodeSample(b, kBase);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, s);
}

TEST(SampleCodec, LostAndLateHopsKeepNoRtt) {
  csample s = RichSample();
  s.hops[1].rtt = 555;  // a lost hop's rtt is never written...
  s.hops[3].rtt = 999;  // ...nor a late one's
  auto got = decodeSample(Encode(s), kBase);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->hops[1].rtt, 0u);
  EXPECT_TRUE(got->hops[3].lost());
  EXPECT_TRUE(got->hops[3].late());
  EXPECT_EQ(got->hops[3].rtt, 0u);
  // Both hops have rtt 0 in RichSample(), so leaving out 555 and 999 must give the very same
  // bytes.
  EXPECT_EQ(Encode(*got), Encode(RichSample()));
}

TEST(SampleCodec, TimeIsRelativeToTheFileDay) {
  csample s = RichSample();
  Bytes b = Encode(s);
  // Seven bits a byte, lowest first: 21 + 89 × 128 + 76 × 16384 + 21 × 2097152.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), Bytes({0x95, 0xD9, 0xCC, 0x15}));  // 45296789
  // The payload knows nothing of its day: read against the next day's base, the round moves by
  // exactly 86400000 ms.
  auto got = decodeSample(b, kBase + 86400000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->t, s.t + 86400000);
  // A negative offset takes ten bytes and still comes back.
  s.t = kBase - 1;
  auto back = decodeSample(Encode(s), kBase);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->t, kBase - 1);
  // As an unsigned 64-bit value, -1 has all bits set and needs ten bytes where 45296789 needs
  // four, hence the 6.
  EXPECT_EQ(Encode(s).size(), Encode(RichSample()).size() + 6);
}

TEST(SampleCodec, InvalidAddressesAreNotWritten) {
  csample s;
  s.t = kBase;
  // The count in front has to be that of the addresses written, one here, or the decoder would
  // look for a second.
  s.ips = {{1, IpAddr()}, {2, Ip("10.66.0.2")}};
  auto got = decodeSample(Encode(s), kBase);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ips, (std::map<uint8_t, IpAddr>{{2, Ip("10.66.0.2")}}));
}

// Header of a sample (t = 0, route 0, fl 0) followed by `rest`.
Bytes SampleWith(Bytes rest) {
  Bytes b = {0, 0, 0};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// A list is its count and then its entries. Hops and direct probes share this form, so the cases
// below use it for both.
Bytes Hops(size_t n, Bytes each) {
  Bytes b;
  PutUvarint(b, n);
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), each.begin(), each.end());
  return b;
}

Bytes Addrs(size_t n) {
  Bytes b;
  PutUvarint(b, n);
  // An entry is key, length, address bytes. The key wraps after 255, so longer lists repeat keys;
  // the decoder's limit is on the count of entries.
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), {static_cast<uint8_t>(i), 4, 10, 66, 0, 1});
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SampleCodec, MalformedPayloadsAreCorrupt) {
  // Four bytes and no rtt, as a lost hop does not store one.
  Bytes lost_hop = {1, kHopLost, 0, 0};
  // After the rtt of 5 comes the number of labels. Both hops get 17 labels in the loop and mpls16
  // then gives one back, so each matches its own count.
  Bytes mpls16 = {3, kHopMpls, 1, 0, 5, 16};
  Bytes mpls17 = {3, kHopMpls, 1, 0, 5, 17};
  for (int i = 0; i < 17; ++i) {
    mpls16.push_back(1);
    mpls17.push_back(1);
  }
  mpls16.pop_back();
  // After the three header bytes come hops, direct probes and addresses, so three zero counts make
  // the smallest valid body. The two varint cases go without SampleWith() because the bad varint
  // is the time itself.
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"minimal", SampleWith({0, 0, 0}), true},
      {"trailing bytes ignored", SampleWith({0, 0, 0, 0xFF, 0xFF}), true},
      {"256 hops", SampleWith(Cat({Hops(256, lost_hop), {0, 0}})), true},
      {"257 hops", SampleWith(Cat({Hops(257, lost_hop), {0, 0}})), false},
      {"257 direct", SampleWith(Cat({{0}, Hops(257, lost_hop), {0}})), false},
      {"16 labels", SampleWith(Cat({Hops(1, mpls16), {0, 0}})), true},
      {"17 labels", SampleWith(Cat({Hops(1, mpls17), {0, 0}})), false},
      {"512 addresses", SampleWith(Cat({{0, 0}, Addrs(512)})), true},
      {"513 addresses", SampleWith(Cat({{0, 0}, Addrs(513)})), false},
      {"address length 0", SampleWith({0, 0, 1, 1, 0}), false},
      {"address length 5", SampleWith({0, 0, 1, 1, 5, 1, 2, 3, 4, 5}), false},
      {"address cut short", SampleWith({0, 0, 1, 1, 16, 1, 2, 3}), false},
      {"11-byte varint", Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01,
                                0, 0, 0, 0, 0}),
       false},
      {"varint above 64 bits", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
                                      0, 0, 0, 0, 0}),
       false},
      {"huge hop count", SampleWith({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeSample(c.payload, kBase);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(got.error().Is(kErrCorruptRecord));
      EXPECT_EQ(got.error().message(), "corrupt record");
    }
  }
  // Every proper prefix of a valid payload is cut short somewhere.
  Bytes full = Encode(RichSample());
  // Counts and lengths stand in front of what they announce, so a cut at any point leaves
  // something promised but absent.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(decodeSample({full.data(), n}, kBase).has_value()) << n;
  }
}

TEST(RouteCodec, RoundTripsAndExactBytes) {
  // The empty address in the middle is a hop without one. It has to keep its place, or the address
  // after it would move to another TTL.
  route r{.id = 5, .first = 1767225600123, .dstTTL = 3, .dst = Ip("10.66.9.1"),
          .ips = {Ip("10.66.0.1"), IpAddr(), Ip("fd66::2")}};
  route empty{.id = 1, .first = 0, .dstTTL = 0, .dst = IpAddr(), .ips = {}};
  Bytes b;
  encodeRoute(b, empty);
  // In order: id, first, dstTTL, the length of dst and the number of hop addresses. Length 0 means
  // no address here, while a sample's address list refuses it.
  EXPECT_EQ(b, Bytes({1, 0, 0, 0, 0}));
  route longest = r;
  // The longest list the decoder takes; one more address is refused in the next test.
  longest.ips.assign(kMaxRouteAddrs - 1, Ip("10.66.0.7"));
  for (const route& in : {r, empty, longest}) {
    Bytes enc;
    encodeRoute(enc, in);
    auto got = decodeRoute(enc);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, in);
  }
}

TEST(RouteCodec, MalformedPayloadsAreCorrupt) {
  route r{.id = 5, .first = 99, .dstTTL = 3, .dst = Ip("10.66.9.1"),
          .ips = {Ip("10.66.0.1"), IpAddr(), Ip("fd66::2")}};
  Bytes full;
  encodeRoute(full, r);
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(decodeRoute({full.data(), n}).has_value()) << n;
  }
  route too_long = r;
  // Empty addresses are well formed, so it is the count alone that makes this payload corrupt.
  too_long.ips.assign(kMaxRouteAddrs, IpAddr());
  Bytes tl;
  encodeRoute(tl, too_long);
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"256 addresses", tl},
      {"dst length 5", {1, 0, 0, 5, 1, 2, 3, 4, 5, 0}},
      {"hop length 3", {1, 0, 0, 0, 1, 3, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeRoute(c.payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrCorruptRecord));
  }
}

aggRecord RichAgg() {
  aggRecord rec{.level = 2, .start = 1767225600, .route = 12, .hops = {}};
  // 3600 rounds less 12 lost leave 3588 answers and so at most 3587 differences. The sum is the
  // largest uint64_t and takes all ten varint bytes.
  rec.hops.push_back({.ttl = 0, .count = 3600, .lost = 12, .min = 900, .max = 4294967295u,
                      .sum = 18446744073709551615ull, .p50 = 1500, .p95 = 9000,
                      .jsum = uint64_t{1} << 40, .jn = 3587, .rfc = 321});
  rec.hops.push_back({.ttl = 1, .count = 1, .lost = 1, .min = 0, .max = 0, .sum = 0, .p50 = 0,
                      .p95 = 0, .jsum = 0, .jn = 0, .rfc = 0});
  return rec;
}

TEST(AggCodec, RoundTripsAndExactBytes) {
  aggRecord small{.level = 0, .start = 60, .route = 1, .hops = {{.ttl = 1, .count = 2}}};
  Bytes b;
  encodeAgg(b, small);
  // Level, start, route and hop count, then ttl 1 and count 2; the nine zeros are the remaining
  // fields, from lost to rfc.
  EXPECT_EQ(b, Bytes({0, 60, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  aggRecord most = RichAgg();
  // Filled up with default entries to the largest hop count the decoder accepts.
  most.hops.resize(kMaxAggHops);
  aggRecord odd_level = RichAgg();
  odd_level.level = 7;  // not checked: readers filter by level
  aggRecord negative = RichAgg();
  negative.hops[1].lost = -1;  // sign-extended to ten bytes, truncated back
  negative.hops[1].ttl = -1;
  for (const aggRecord& in : {small, RichAgg(), most, odd_level, negative}) {
    Bytes enc;
    encodeAgg(enc, in);
    auto got = decodeAgg(enc);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, in);
  }
}

TEST(AggCodec, MalformedPayloadsAreCorrupt) {
  Bytes full;
  encodeAgg(full, RichAgg());
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(decodeAgg({full.data(), n}).has_value()) << n;
  }
  aggRecord too_many = RichAgg();
  too_many.hops.resize(kMaxAggHops + 1);
  Bytes tm;
  encodeAgg(tm, too_many);
  auto got = decodeAgg(tm);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrCorruptRecord));
}

// Nine bytes hold 63 bits, so a tenth may add only its lowest bit: 0x01 completes the largest
// uint64_t and 0x02 overflows. Eleven bytes overflow by length, even though the value would be 0.
// Input that ends while the continuation bit is set is short, not overflowing.
TEST(Varint, ParsesAndRejects) {
  struct Case {
    Bytes in;
    VarintStatus status;
    uint64_t value;
    size_t len;
  } cases[] = {
      {{0}, VarintStatus::kOk, 0, 1},
      {{0x7F}, VarintStatus::kOk, 127, 1},
      {{0x80, 0x01}, VarintStatus::kOk, 128, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       VarintStatus::kOk, ~uint64_t{0}, 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, VarintStatus::kOverflow, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       VarintStatus::kOverflow, 0, 0},
      {{}, VarintStatus::kShort, 0, 0},
      {{0x80}, VarintStatus::kShort, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    size_t len = 0;
    ASSERT_EQ(ParseUvarint(c.in.data(), c.in.data() + c.in.size(), &v, &len), c.status);
    // The outputs are compared only on success; for the failing rows, value and len are just
    // fillers.
    if (c.status == VarintStatus::kOk) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(len, c.len);
      // The valid inputs are all in their shortest form, so writing the value must give the same
      // bytes back, and UvarintLen() must agree on their number.
      Bytes out;
      PutUvarint(out, c.value);
      EXPECT_EQ(out, c.in);
      EXPECT_EQ(UvarintLen(c.value), c.len);
    }
  }
}

}  // namespace
}  // namespace tarnd::core
