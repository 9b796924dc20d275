// The streamed sample lines against the model records they replace: both
// must give the same bytes, aliases included.
#include "core/export/sample_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/diagnosis/diag_testing.h"
#include "core/history/sample_model.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

// What the export wrote before: a model record per round, redacted, encoded.
std::string viaModel(std::span<const csample> rounds, const RouteLookup& routes, redactor& r) {
  std::string out;
  for (const csample& cs : rounds) {
    model::Sample m = toModel(cs, routes);
    r.sample(m);
    std::string obj = model::ToJson(m);
    out += R"({"type":"sample",)";
    out.append(obj.substr(1));
    out += '\n';
  }
  return out;
}

chop Hop(uint8_t ttl, uint8_t fl, uint32_t rtt, uint8_t kind = 1, uint8_t code = 0) {
  return chop{.ttl = ttl, .fl = fl, .kind = kind, .code = code, .rtt = rtt};
}

csample Round(int64_t t, int32_t route, uint8_t fl = 0) {
  csample cs;
  cs.t = t;
  cs.route = route;
  cs.fl = fl;
  return cs;
}

TEST(SampleLines, SameBytesAsTheModelRecords) {
  route r1 = testing::PathRoute(6, 1);
  route r2 = r1;
  r2.id = 2;
  r2.ips[2] = A("203.0.113.9");
  r2.ips[3] = IpAddr();  // a hop that never answered on this route
  route r6 = testing::PathRoute(3, 6);
  r6.ips[0] = A("2001:4860::1");
  r6.ips[1] = A("::ffff:192.168.1.1");
  r6.dst = A("2001:db8::7");
  r6.ips[2] = r6.dst;
  const std::map<int32_t, route> table = {{1, r1}, {2, r2}, {6, r6}};
  const RouteLookup routes = [&](int32_t id) -> const route* {
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
  };
  const int64_t t0 = 1'700'000'000'123;

  std::vector<csample> rounds;
  // Plain rounds on two routes, with every rtt shape.
  for (int i = 0; i < 8; ++i) {
    const uint32_t rtts[] = {1, 10, 100, 1000, 1234, 4'294'967'295u, 999'999, 120'050};
    rounds.push_back(testing::PathRound(t0 + i * 2500, 6, [&](int ttl) { return ttl == 4 && i % 3 == 0 ? 0u : rtts[i] + ttl; }, i < 4 ? 1 : 2));
  }
  // An empty round, one without a route, one on an unknown route.
  rounds.push_back(Round(t0 + 30'000, 1));
  rounds.push_back(testing::PathRound(t0 + 31'000, 3, [](int) { return 500u; }, 0));
  rounds.push_back(testing::PathRound(t0 + 32'000, 3, [](int) { return 500u; }, 77));
  // Everything a hop can carry: late, unusual kinds and codes, MPLS, an
  // address of its own (hostile zone text included), an answered zero rtt.
  csample odd = Round(t0 + 33'000, 2);
  odd.hops = {Hop(1, kHopLost | kHopLate, 0), Hop(2, kHopMpls, 2500, 3, 13), Hop(3, 0, 0, 9, 255),
              Hop(4, kHopLost, 0, 0), Hop(5, 0, 7, 4), Hop(6, kHopDst, 3000, 5)};
  odd.mpls[2] = {16, 1'048'575};
  odd.ips[3] = A("100.64.3.4");
  odd.ips[5] = IpAddr::V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "</script>\"&\u2028");
  odd.ips[6] = IpAddr();  // an invalid entry falls back to the route
  rounds.push_back(odd);
  // Final-only rounds (the destination comes from the route's destination)
  // and direct probes with their own addresses.
  csample fin = Round(t0 + 34'000, 6, kSampleFinalOnly);
  fin.hops = {Hop(3, kHopDst, 4100, 2)};
  fin.direct = {Hop(1, 0, 900, 2), Hop(2, kHopLost, 0, 0), Hop(3, kHopDst, 1200, 2)};
  fin.ips[1 | kDirectIpKey] = A("192.168.1.1");
  fin.ips[2 | kDirectIpKey] = A("10.66.0.2");
  rounds.push_back(fin);
  csample mpls6 = testing::PathRound(t0 + 35'000, 3, [](int) { return 42u; }, 6);
  mpls6.hops[0].fl |= kHopMpls;  // flagged without labels: none written
  rounds.push_back(mpls6);

  for (bool on : {false, true}) {
    for (bool seeded : {false, true}) {
      redactor want(on, r1.dst), got(on, r1.dst);
      if (seeded) {
        // The route lines come first in a file and alias their hops first.
        for (redactor* r : {&want, &got}) {
          r->ip(std::string_view("10.66.0.5"));
          r->ip(std::string_view("2001:db8::7"));
        }
      }
      std::string out = "prefix\n";
      appendSampleLines(out, rounds, routes, got);
      EXPECT_EQ(out, "prefix\n" + viaModel(rounds, routes, want)) << "redact " << on << " seeded " << seeded;
      std::string bare;
      redactor w2(on, IpAddr()), g2(on, IpAddr());
      appendSampleLines(bare, rounds, RouteLookup(), g2);
      EXPECT_EQ(bare, viaModel(rounds, RouteLookup(), w2)) << "without routes, redact " << on;
    }
  }
}

}  // namespace
}  // namespace tarnd::core
