// The fast reader of round lines against the JSON library's: on every line,
// accepted or not, both give the same recording or the same error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/recording/recording.h"

namespace tarnd::core {
namespace {

// The target's ip equals the address at ttl 3 of kRoute, so hops at the destination can match the
// route.
const std::string kHeader =
    R"({"type":"header","version":1,"target":{"id":"t1","address":"10.0.0.9","ip":"10.0.0.9","intervalMs":1000},"from":"2025-01-01T00:00:00Z","to":"2025-01-01T01:00:00Z"})";
// Sample lines that use route 3 can repeat these addresses or differ from them, which decides
// whether a round stores its own. Route 9, used by one sample, has no route line at all.
const std::string kRoute =
    R"({"type":"route","id":3,"first":"2025-01-01T00:00:00Z","dstTtl":3,"hops":[{"ttl":1,"ip":"10.0.0.1"},{"ttl":2,"ip":"10.0.0.2"},{"ttl":3,"ip":"10.0.0.9"}]})";

// Closes only the time string; rest is appended as it stands, so it must bring its own leading
// comma and closing brackets.
std::string Sample(std::string_view t, std::string_view rest) {
  return std::string(R"({"type":"sample","t":")") + std::string(t) + "\"" + std::string(rest);
}

// Each line is tried alone, before and after the route line, and then the accepted ones together
// in a single recording.
TEST(SampleLine, FastAndGeneralReadersAgree) {
  const std::string t = "2025-01-01T00:00:01Z";
  // Several cases sit on a limit: an rtt of 4294967.295 ms is the largest accepted and 4294967.296
  // just too large, while route 2147483648 is one past the int32_t maximum. The time with offset
  // +01:00 is 00:00:02.5 in UTC. The last case uses an ordinary literal because a raw string would
  // not turn \xff into a byte.
  const std::vector<std::string> lines = {
      // The export's own shapes.
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"ip":"10.0.0.1","rtt":1.5,"kind":"ttl"},{"ttl":2,"lost":true},{"ttl":3,"ip":"10.0.0.9","rtt":12.001,"kind":"reply","dst":true}]})"),
      Sample("2025-01-01T01:00:02.5+01:00", R"(,"route":3,"hops":[{"ttl":1,"ip":"10.0.0.7","rtt":0.001,"kind":"ttl"},{"ttl":2,"ip":"10.0.0.2","lost":true,"late":true},{"ttl":3,"ip":"::ffff:10.0.0.9","rtt":4294967.295,"kind":"unreach","code":13,"dst":true}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":3,"ip":"10.0.0.9","rtt":7,"kind":"reply","dst":true}],"finalOnly":true,"direct":[{"ttl":1,"ip":"10.0.0.1","rtt":2,"kind":"reply"},{"ttl":2,"ip":"lan-1","lost":true}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"ip":"10.0.0.1","rtt":3,"kind":"ttl","mpls":[16,1048575]},{"ttl":2,"mpls":[]}],"direct":[]})"),
      Sample(t, R"(,"route":0,"hops":[]})"),
      Sample(t, R"(,"route":9,"hops":[{"ttl":1,"ip":"2001:db8::1","rtt":1.23456789012345678,"kind":"synack"}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":130,"ip":"10.0.0.5","rtt":1}],"direct":[{"ttl":2,"ip":"10.0.0.6","rtt":1}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"rtt":0,"kind":"nonsense","code":999}]})"),
      // Other forms the general reader takes or refuses.
      Sample(t, R"(,"route":3,"hops":[{"ttl":2,"rtt":1},{"ttl":1,"rtt":1}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"ip":"10.0.0.4","rtt":1},{"ttl":1,"ip":"10.0.0.1","rtt":2}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"rtt":1}],"direct":[{"ttl":1,"ip":"10.0.0.3","rtt":1},{"ttl":1,"ip":"10.0.0.4","rtt":1}]})"),
      Sample(t, R"(, "route":3,"hops":[{"TTL":1,"RTT":1e0}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"ip":"10.0.0.\u0031","rtt":1}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"rtt":1.5e3}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"rtt":01}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"rtt":-0.5}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"rtt":4294967.296}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"lost":false,"rtt":1}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"mpls":[-1]}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":0}]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":256}]})"),
      Sample(t, R"(,"route":2147483648,"hops":[]})"),
      Sample(t, R"(,"route":99999999999999999999,"hops":[]})"),
      Sample(t, R"(,"route":3,"hops":null})"),
      Sample(t, R"(,"route":3,"hops":[]} )"),
      Sample(t, R"(,"route":3,"hops":[]}x)"),
      Sample(t, R"(,"route":3,"hops":[],"route":4})"),
      Sample("2025-13-01T00:00:00Z", R"(,"route":3,"hops":[]})"),
      Sample(t, R"(,"route":3,"hops":[{"ttl":1,"ip":"10.0.0.1","rtt":1}])"),
      Sample(t, "") + ",\"route\":3,\"hops\":[{\"ttl\":1,\"ip\":\"\xff\"}]}",
  };
  // The default options try the fast reader first, the second call sends every round line through
  // the JSON library. A failed ASSERT leaves only this lambda, so the remaining lines are still
  // compared.
  auto same = [](const std::string& text) {
    Expected<Recording> fast = ReadRecording(text);
    Expected<Recording> general = ReadRecording(text, readOptions{.fastRounds = false});
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (!fast) {
      // The messages must match as well, so a line the fast reader turns down has to end in the
      // general reader's own error.
      EXPECT_EQ(fast.error().message(), general.error().message()) << text;
      return;
    }
    EXPECT_EQ(fast->rounds, general->rounds) << text;
  };
  for (const std::string& line : lines) {
    // With the route first, a hop's address can be compared at once; in the other order that has
    // to wait until the route line has been read.
    same(kHeader + "\n" + kRoute + "\n" + line + "\n");
    same(kHeader + "\n" + line + "\n" + kRoute + "\n");  // the route comes after
  }
  // All lines that are valid together, out of time order, with rounds in
  // the same millisecond whose order only the nanoseconds decide.
  std::string all = kHeader + "\n" + kRoute + "\n";
  for (const std::string& line : lines) {
    // One refused line would fail the whole recording, so each is tested alone before it is added.
    if (ReadRecording(kHeader + "\n" + line)) all += line + "\n";
  }
  // These three fall into the same millisecond, at 500, 100 and 300 µs, and are written with rtts
  // 5, 6 and 7. Sorted by nanoseconds they come out as 6, 7, 5, ahead of the other lines, which
  // start a second later.
  all += Sample("2025-01-01T00:00:00.0005Z", R"(,"route":3,"hops":[{"ttl":1,"rtt":5}]})") + "\n";
  all += Sample("2025-01-01T00:00:00.0001Z", R"(,"route":3,"hops":[{"ttl":1,"rtt":6}]})") + "\n";
  // The extra key "x" makes the fast reader refuse this line, so rounds from both readers meet in
  // one sort.
  all += R"({"type":"sample","t":"2025-01-01T00:00:00.0003Z","route":3,"hops":[{"ttl":1,"rtt":7}],"x":1})" "\n";
  same(all);
  Expected<Recording> rec = ReadRecording(all);
  ASSERT_TRUE(rec);
  // Guards against the filter above dropping nearly everything: beyond the three rounds just
  // added, at least eight of the listed lines must have been accepted.
  EXPECT_GT(rec->Rounds(), 10u);
  // 6 ms at 100 µs comes first, then 7 ms at 300 µs; sorting by milliseconds alone could leave 5
  // ms, the first written, in front.
  EXPECT_EQ(rec->rounds[0].hops[0].rtt, 6000u);
  EXPECT_EQ(rec->rounds[1].hops[0].rtt, 7000u);
}

}  // namespace
}  // namespace tarnd::core
