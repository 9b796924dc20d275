/*
 * Checks the live grid's text output, the cutting of a frame to the terminal size, and the checks
 * made on a target before tracing. The grid tests build hops by hand and compare whole lines, so
 * column widths and padding are part of what they fix. No test here sends a probe or looks up a
 * name.
 */
#include "live_grid.h"

#include <gtest/gtest.h>

#include <sstream>

#include "target_checks.h"
#include "terminal_screen.h"

namespace tarnd::cli {
namespace {

using namespace std::chrono_literals;

// A blank line stays as an empty element, and the final newline adds none, so the indexes used
// below match the frame's lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Derives the loss percentage from the counts, with zero sent giving 0 instead of a division by
// zero. The four times are all `ms` and the jitter is a tenth of it, so 1.5 is expected as "0.150"
// in the jitter column.
model::Hop hop(int64_t ttl, std::string ip, int64_t count, int64_t lost, double ms) {
  model::Hop h;
  h.TTL = ttl;
  h.IP = std::move(ip);
  h.Count = count;
  h.Lost = lost;
  h.PL = count > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(count) : 0;
  h.Avg = h.Min = h.Max = h.Cur = ms;
  h.Jitter = ms / 10;
  return h;
}

TEST(LiveGrid, MillisKeepMicrosecondsBelowOne) {
  struct Case {
    double ms;
    // The pair 0.9994 and 0.9996 lies on either side of the switch from three decimals to one.
    // 12.35 becomes "12.3" because the nearest double is slightly below 12.35.
    std::string want;
  } cases[] = {{0.041, "0.041"}, {0.1, "0.100"}, {0, "0.000"},    {0.9994, "0.999"},
               {0.9996, "1.0"},  {1.04, "1.0"},  {12.35, "12.3"}, {250, "250.0"}};
  for (const Case& c : cases) EXPECT_EQ(liveMillis(c.ms), c.want) << c.ms;
}

// Units in the header, "-" where a figure has no data, names or addresses,
// the path's end marked, the keys and the errors at the top.
TEST(LiveGrid, FrameShowsUnitsMissingFiguresAndTheEnd) {
  // One target covers the row cases together: a named hop, a silent one, one without probes, the
  // end of the path, and two hops beyond it that must not be printed.
  LiveTarget t;
  t.target.Address = "10.66.4.2";
  t.trace.SampleCount = 4;
  t.trace.Route.emplace();
  model::Hop named = hop(1, "10.66.1.2", 4, 0, 0.042);
  named.Name = "r1.lab.test";
  t.trace.Route->push_back(named);
  t.trace.Route->push_back(hop(2, "", 4, 4, 0));           // never answered
  t.trace.Route->push_back(hop(3, "10.66.3.2", 0, 0, 0));  // nothing sent yet
  t.trace.Route->push_back(hop(4, "10.66.3.2", 4, 0, 1.5));
  t.trace.Route->push_back(hop(5, "10.66.3.2", 4, 0, 1.5));  // above the end
  model::Hop dst = hop(6, "10.66.4.2", 4, 4, 0);
  dst.Dst = true;  // never answered: not on a path that ended before it
  t.trace.Route->push_back(dst);
  t.end = PathEnd{4, "!H"};
  LiveView view;
  // A fixed start time, with "now" passed as ten seconds later, keeps the frame independent of the
  // real clock.
  view.since = WallTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + 12h;
  view.errors = {"nosuchhost.invalid: lookup failed"};

  std::vector<std::string> got = lines(liveFrame({t}, view, view.since + 10s));
  // Nine lines are the keys, one error, a blank line, the title, the heading and hops 1 to 4. Hops
  // 5 and 6 are dropped because the path ended at 4. The assertion stops the test before the
  // indexes below could run past the end.
  ASSERT_EQ(got.size(), 9u) << liveFrame({t}, view, view.since + 10s);
  EXPECT_EQ(got[0], "tarnd trace   keys: q quit  p pause  r reset figures  n addresses");
  EXPECT_EQ(got[1], "error: nosuchhost.invalid: lookup failed");
  EXPECT_EQ(got[2], "");
  EXPECT_TRUE(got[3].starts_with("10.66.4.2  ")) << got[3];
  EXPECT_TRUE(got[3].ends_with("  rounds 4")) << got[3];
  EXPECT_EQ(got[4],
            "  Hop  Host         Loss %  Sent  Last ms  Avg ms  Best ms  Worst ms  Jitter ms");
  EXPECT_EQ(got[5],
            "    1  r1.lab.test     0.0     4    0.042   0.042    0.042     0.042      0.004");
  EXPECT_EQ(got[6],
            "    2  *             100.0     4        -       -        -         -          -");
  EXPECT_EQ(got[7],
            "    3  10.66.3.2         -     -        -       -        -         -          -");
  EXPECT_EQ(got[8],
            "    4  10.66.3.2       0.0     4      1.5     1.5      1.5       1.5      0.150 !H");

  view.names = false;
  view.paused = true;
  view.errors.clear();
  got = lines(liveFrame({t}, view, view.since + 10s));
  EXPECT_EQ(got[0], "tarnd trace   keys: q quit  p resume  r reset figures  n names");
  EXPECT_TRUE(got[2].ends_with("  rounds 4  (paused)")) << got[2];
  EXPECT_TRUE(got[4].starts_with("    1  10.66.1.2  ")) << got[4];
}

// A frame is cut to the terminal so that nothing wraps or scrolls: each
// line to the width (in characters), at most the height, each erased to
// its end, the rest of the screen erased.
TEST(TerminalScreen, FitFrameCutsToTheTerminal) {
  // Five rows leave room for the last line break. In the next case both rows are filled, so the
  // second line has no break after it, since that would scroll the screen.
  EXPECT_EQ(fitFrame("abcdef\nxyz\n", 5, 4), "abcd\x1b[K\r\nxyz\x1b[K\r\n\x1b[J");
  EXPECT_EQ(fitFrame("a\nb\nc\nd\n", 2, 80), "a\x1b[K\r\nb\x1b[K\x1b[J");
  // The cut counts characters: two columns keep "ét", which is three bytes.
  EXPECT_EQ(fitFrame("\u00e9t\u00e9\n", 3, 2), "\u00e9t\x1b[K\r\n\x1b[J");
  EXPECT_EQ(fitFrame("", 3, 2), "\x1b[J");
}

// Text made only of digits and dots has to be a full IPv4 address. "1.example" starts with a digit
// but contains letters, so it passes as a name.
TEST(TargetChecks, AddressLikeTextMustBeAnAddress) {
  for (std::string_view ok : {"10.66.4.2", "0.0.0.0", "r1.lab.test", "1.example", "::1", "a"}) {
    EXPECT_TRUE(checkAddressText(ok)) << ok;
  }
  for (std::string_view bad :
       {"999.1.1.1", "10.1.2", "1.2.3.4.5", "1..2.3", "01.2.3.4.", "256.0.0.1"}) {
    EXPECT_FALSE(checkAddressText(bad)) << bad;
  }
}

// The group number passed in has to appear in the ICMP message, along with the ways around it. For
// another protocol the reason comes from the capability notes.
TEST(TargetChecks, ProbeTypeThisProcessCannotSend) {
  model::Caps none;
  none.UDP = none.TCP = true;
  Expected<void> icmp = checkProbeType(none, "icmp", 65534);
  ASSERT_FALSE(icmp);
  EXPECT_NE(
      icmp.error().message().find("net.ipv4.ping_group_range does not include its group 65534"),
      std::string::npos);
  EXPECT_NE(icmp.error().message().find("use --protocol udp or --protocol tcp, or run as root"),
            std::string::npos);
  EXPECT_TRUE(checkProbeType(none, "udp", 0));
  EXPECT_TRUE(checkProbeType(none, "tcp", 0));
  none.TCP = false;
  none.Notes = {"raw sockets need root"};
  Expected<void> tcp = checkProbeType(none, "tcp", 0);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message(), "tcp probes are not available here: raw sockets need root");
}

// The steps build on one target, so their order matters: the error set in the second step is still
// there when the address is added, and the address wins.
TEST(TargetChecks, ResolutionOfATarget) {
  model::Target t;
  EXPECT_EQ(resolutionOf(t), Resolution::kPending);
  t.ResolveError = "no such host";
  EXPECT_EQ(resolutionOf(t), Resolution::kFailed);
  t.ResolvedIP = "192.0.2.1";  // resolved once: a later failure keeps the address
  EXPECT_EQ(resolutionOf(t), Resolution::kResolved);

  // The resolver names the host itself; the line names it once.
  t.Address = "nosuchhost.invalid";
  // The "lookup <host>: " prefix is dropped when it repeats the address. An error without it, such
  // as "i/o timeout", is kept whole.
  t.ResolveError = "lookup nosuchhost.invalid: no such host";
  EXPECT_EQ(resolutionFailure(t), "nosuchhost.invalid: no such host");
  t.ResolveError = "i/o timeout";
  EXPECT_EQ(resolutionFailure(t), "nosuchhost.invalid: i/o timeout");
}

}  // namespace
}  // namespace tarnd::cli
