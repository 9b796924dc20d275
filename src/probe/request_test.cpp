/*
 * Checks the parts of the prober that need no sockets: request defaults and refusals, payload
 * sizing and filling, option defaults, formatted logging, and the capability report. Most cases
 * are table rows run through one loop, with the input or a name attached to a failure. Error texts
 * are compared in full, so a change of wording in the code must be made here too. The capability
 * cases feed describe() a set of facts about what opened and check the flags, method texts and
 * notes that follow.
 */
#include "probe/request.h"

#include <gtest/gtest.h>

#include "probe/base.h"
#include "probe/describe.h"
#include "probe/errors.h"
#include "probe/payload.h"

// GCC 12 warns about members left out of designated initializers, which is
// exactly what these tables rely on (every other field keeps its default).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnd::probe {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass it only literals that are valid addresses.
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

TEST(NormalizeTest, AppliesDefaults) {
  struct Case {
    const char* name;
    Request in;
    std::string proto;
    int port;
  };
  // The rows cover the port rule: 0 stays 0 for icmp, becomes 33434 for udp and 443 for tcp, and a
  // given 53 is kept.
  const Case cases[] = {
      {"only dst", {.Dst = A("192.0.2.1")}, "icmp", 0},
      {"udp trimmed", {.Dst = A("192.0.2.1"), .Proto = " UDP "}, "udp", 33434},
      {"tcp", {.Dst = A("2001:db8::1"), .Proto = "Tcp"}, "tcp", 443},
      {"explicit port", {.Dst = A("192.0.2.1"), .Proto = "udp", .Port = 53}, "udp", 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Normalize(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Proto, c.proto);
    EXPECT_EQ(r->Port, c.port);
    // No row sets TTL, Size, Timeout or Payload, so the same defaults are expected for each.
    EXPECT_EQ(r->TTL, 64);
    EXPECT_EQ(r->Size, 56);
    EXPECT_EQ(r->Timeout, 3s);
    EXPECT_EQ(std::string(r->Payload.begin(), r->Payload.end()), "VOVove ");
  }
}

TEST(NormalizeTest, UnmapsAddressesAndKeepsGivenValues) {
  // TTL 255 is the highest value allowed, and both addresses are IPv4-mapped, so the family check
  // has to compare them after unmapping.
  Request in{.Dst = A("::ffff:192.0.2.7"), .TTL = 255, .Size = 1500, .Payload = {1, 2},
             .Timeout = 1ms, .Src = A("::ffff:10.66.0.1"), .FlowID = 9, .Tag = 77};
  auto r = Normalize(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Dst, A("192.0.2.7"));
  EXPECT_EQ(r->Src, A("10.66.0.1"));
  EXPECT_EQ(r->TTL, 255);
  EXPECT_EQ(r->Size, 1500);
  EXPECT_EQ(r->Payload, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(r->Timeout, 1ms);
  EXPECT_EQ(r->FlowID, 9);
  EXPECT_EQ(r->Tag, 77u);
}

TEST(NormalizeTest, RefusesWithExactTexts) {
  const IpAddr v4 = A("192.0.2.1");
  struct Case {
    Request in;
    std::string text;
    // Set for the unknown-protocol rows alone: those errors must match kErrUnavailable, while bad
    // addresses, ranges and timeouts must not.
    bool unavailable = false;
  };
  const Case cases[] = {
      {{}, "probe: invalid destination invalid IP"},
      {{.Dst = A("0.0.0.0")}, "probe: invalid destination 0.0.0.0"},
      {{.Dst = A("::")}, "probe: invalid destination ::"},
      {{.Dst = A("::ffff:0.0.0.0")}, "probe: invalid destination 0.0.0.0"},
      {{.Dst = v4, .TTL = 256}, "probe: TTL 256 out of range 1-255"},
      {{.Dst = v4, .TTL = -1}, "probe: TTL -1 out of range 1-255"},
      {{.Dst = v4, .Proto = "sctp"},
       "this probe type is not available here: unknown protocol \"sctp\"", true},
      {{.Dst = v4, .Proto = "u\ndp"},
       "this probe type is not available here: unknown protocol \"u\\ndp\"", true},
      {{.Dst = v4, .Proto = "udp", .Port = 65536}, "probe: port 65536 out of range"},
      {{.Dst = v4, .Port = -1}, "probe: port -1 out of range"},
      {{.Dst = v4, .Size = -1}, "probe: size -1 out of range"},
      {{.Dst = v4, .Size = 65536}, "probe: size 65536 out of range"},
      {{.Dst = v4, .Timeout = -1ns}, "probe: negative timeout"},
      {{.Dst = v4, .Src = A("2001:db8::1")},
       "probe: source 2001:db8::1 and destination 192.0.2.1 are different families"},
      {{.Dst = A("2001:db8::2"), .Src = A("10.66.0.1")},
       "probe: source 10.66.0.1 and destination 2001:db8::2 are different families"},
  };
  for (const Case& c : cases) {
    auto r = Normalize(c.in);
    // Must be an ASSERT: error() may be read only when no value is held.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().Is(kErrUnavailable), c.unavailable) << c.text;
  }
}

TEST(UnsupportedTest, WrapsTheUnavailableError) {
  Error e = Unsupported("Paris TCP needs BPF capture: {}", "no device");
  EXPECT_EQ(e.message(), "this probe type is not available here: Paris TCP needs BPF capture: no device");
  EXPECT_TRUE(e.Is(kErrUnavailable));
  // Wrapping has to keep the match, so that callers can test for kErrUnavailable after context was
  // added.
  EXPECT_TRUE(Error::Wrap("send", e).Is(kErrUnavailable));
  EXPECT_FALSE(kErrClosed.Is(kErrUnavailable));
}

TEST(PayloadTest, LengthFollowsSizeFamilyAndFlow) {
  struct Case {
    int size;
    bool v6;
    uint16_t flow;
    int want;
  };
  // The length is the packet size less the IP header (20 or 40 bytes) and 8 more: 56 gives 28 on
  // IPv4 and 8 on IPv6, and 65535 gives 65507. Sizes too small give 0, or 2 when a flow is set, as
  // in the row of size 20 and flow 1. With a flow, 30 lands exactly on that minimum and 31 gives
  // 3.
  const Case cases[] = {
      {56, false, 0, 28}, {56, true, 0, 8},  {20, false, 0, 0}, {20, false, 1, 2},
      {0, true, 5, 2},    {30, false, 7, 2}, {31, false, 7, 3}, {65535, false, 0, 65507},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadLength(c.size, c.v6, c.flow), c.want) << c.size << " " << c.v6 << " " << c.flow;
  }
}

TEST(PayloadTest, FillRepeatsAndCutsThePattern) {
  auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  const uint8_t ab[] = {'a', 'b', 'c'};
  EXPECT_EQ(text(FillPayload(ab, 7)), "abcabca");
  EXPECT_EQ(text(FillPayload(ab, 2)), "ab");
  EXPECT_EQ(text(FillPayload(ab, 0)), "");
  // An empty pattern falls back to the seven-byte default: 16 bytes are two whole copies and the
  // first two characters of a third.
  EXPECT_EQ(text(FillPayload({}, 16)), "VOVove VOVove VO");
}

TEST(OptionsTest, LateWindow) {
  // Zero means the default of 2 s, so a negative value is the way to ask for no late window at
  // all.
  EXPECT_EQ(EffectiveLateWindow(0ns), 2s);
  EXPECT_EQ(EffectiveLateWindow(-1s), 0ns);
  EXPECT_EQ(EffectiveLateWindow(250ms), 250ms);
}

TEST(BaseTest, RequiresResultsAndLogsFormatted) {
  auto missing = proberBase::newBase(Options{});
  ASSERT_FALSE(missing);
  // The error is checked both by identity, which callers test, and by its text.
  EXPECT_TRUE(missing.error().Is(kErrResultsRequired));
  EXPECT_EQ(missing.error().message(), "probe: Options.Results is required");

  std::vector<std::string> lines;
  Options o{.Results = std::make_shared<ResultQueue>(),
            .Log = [&](LogLevel l, std::string_view t) {
              lines.push_back(std::string(LogLevelName(l)) + " " + std::string(t));
            }};
  auto b = proberBase::newBase(o);
  ASSERT_TRUE(b);
  (*b)->logf(LogLevel::kWarn, "socket {} refused: {}", 3, "EPERM");
  // The log function receives one finished line: the format arguments are already filled in, and
  // the level arrives separately.
  EXPECT_EQ(lines, std::vector<std::string>{"warn socket 3 refused: EPERM"});
  // newBase stores the effective options: LateWindow was left at zero above and reads back as 2 s.
  EXPECT_EQ((*b)->opts().LateWindow, 2s);
  EXPECT_EQ((*b)->opts().Results->capacity(), 8192u);
}

TEST(DescribeTest, CapabilitiesFollowWhatOpened) {
  // Unprivileged, both ICMP sockets and UDP open, DF refused on IPv6.
  Caps c = describe({.udp4 = true, .udp6 = true, .tcp = true, .dontFrag6Refused = true});
  EXPECT_TRUE(c.ICMP && c.UDP && c.TCP && c.Paris && c.IPv6 && c.ParisICMP);
  EXPECT_FALSE(c.ParisUDP || c.ParisTCP || c.Privileged);
  EXPECT_EQ(c.Methods.size(), 3u);
  // ASSERT guards the indexing below: with fewer notes, Notes[2] and Notes[3] would read past the
  // end.
  ASSERT_EQ(c.Notes.size(), 4u);
  EXPECT_EQ(c.Notes[2], "Paris: ICMP only without the service (UDP and TCP Paris need raw sockets)");
  EXPECT_TRUE(c.Notes[3].starts_with("ICMPv6: DF (IPV6_DONTFRAG) is refused"));

  // Privileged requested and refused; no ICMP sockets at all: echo is gone,
  // while UDP and TCP read the routers' answers from their own sockets.
  c = describe({.privilegedRequested = true, .icmp4Err = Error("operation not permitted"),
                .icmp6Err = Error("x"), .udp4 = true, .tcp = true, .rawErr = Error("EPERM")});
  // IPv6 is false as well, since this case opens neither an IPv6 ICMP nor an IPv6 UDP socket.
  EXPECT_FALSE(c.ICMP || c.ParisICMP || c.Paris || c.IPv6);
  EXPECT_TRUE(c.UDP && c.TCP);
  EXPECT_FALSE(c.Methods.count("icmp"));
  EXPECT_TRUE(c.Methods.at("udp").find("error queue") != std::string::npos);
  EXPECT_TRUE(c.Methods.at("tcp").find("error queue") != std::string::npos);
  // Six notes are expected but the first three are compared by text, so their order matters:
  // privileged refusal, ICMP refusal, then what still works.
  ASSERT_EQ(c.Notes.size(), 6u);
  EXPECT_EQ(c.Notes[0],
            "Privileged mode requested but raw sockets were refused (EPERM): TCP uses connect() "
            "and Paris UDP is unavailable");
  EXPECT_EQ(c.Notes[1], "ICMP: datagram ICMP sockets refused (operation not permitted)");
  EXPECT_EQ(c.Notes[2],
            "ICMP echo probes are unavailable here; UDP and TCP probes still show every hop "
            "(routers' answers come from each probe socket's error queue)");

  // Raw ICMP sockets that did not open take UDP and TCP with them: their
  // answers are read there.
  c = describe({.icmp4Err = Error("x"), .icmp6Err = Error("x"), .udp4 = true, .udp6 = true,
                .tcp = true, .icmpRaw = true});
  // The UDP and TCP sockets did open here; icmpRaw together with both ICMP errors is what turns
  // the flags off.
  EXPECT_FALSE(c.ICMP || c.UDP || c.TCP || c.IPv6);
  EXPECT_TRUE(c.Methods.empty());

  // Privileged with capture: everything, no notes.
  c = describe({.privilegedRequested = true, .icmp6Err = Error("no v6"), .udp4 = true,
                .icmpRaw = true, .raw = true, .capture = true});
  // The tcp fact is left false, so TCP must follow from raw and capture together.
  EXPECT_TRUE(c.ICMP && c.UDP && c.TCP && c.Paris && c.ParisUDP && c.ParisTCP && c.Privileged);
  EXPECT_FALSE(c.IPv6);
  // The missing IPv6 shows in the flag above and adds no note.
  EXPECT_TRUE(c.Notes.empty());
  EXPECT_TRUE(c.Methods.at("udp").ends_with("; Paris: raw socket, constant ports, checksum identifies the probe"));
  EXPECT_TRUE(c.Methods.at("tcp").starts_with("raw SYN (root)"));

  // Raw sockets without capture: Paris UDP yes, TCP by connect(); the raw
  // prober's own notes follow the first.
  c = describe({.privilegedRequested = true, .udp4 = true, .udp6 = true, .icmpRaw = true,
                .raw = true, .captureErr = Error("EPERM"), .rawNotes = {"ports overlap"}});
  EXPECT_TRUE(c.ParisUDP && c.Privileged);
  EXPECT_FALSE(c.ParisTCP);
  // at() throws if the method is absent, so this also checks that TCP is still listed without
  // capture.
  EXPECT_TRUE(c.Methods.at("tcp").starts_with("connect()"));
  ASSERT_GE(c.Notes.size(), 2u);
  EXPECT_EQ(c.Notes[0], "Packet capture unavailable (EPERM): TCP uses connect() instead of raw SYN");
  EXPECT_EQ(c.Notes[1], "ports overlap");
  // ParisUDP works in this case, so the note that limits Paris to ICMP would be wrong at any
  // position.
  for (const auto& n : c.Notes) EXPECT_FALSE(n.starts_with("Paris: ICMP only")) << n;
}

}  // namespace
}  // namespace tarnd::probe
