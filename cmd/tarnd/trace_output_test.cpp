/*
 * Checks the exact text `tarnd trace` prints: cleaned names, the right-aligned grid, the cut at an
 * unreachable router and the two JSON forms. The cleaning and the aligner are tested alone first;
 * the grid tests then compare whole rows built on them, so a change in padding or rounding shows
 * there too. Each test builds its own records and shares no state with the others.
 */
#include "trace_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "column_aligner.h"
#include "term_text.h"

namespace tarnd::cli {
namespace {

using namespace std::chrono_literals;

// A final newline adds no extra element, so the sizes checked below count printed lines, the
// leading blank one included.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One character gives one "?", however many bytes it takes: U+0085 is two bytes in UTF-8. Only the
// escape byte itself is replaced, so "[31m" stays as ordinary text. A byte that is not UTF-8
// becomes U+FFFD instead.
TEST(TermText, ReplacesControlAndBidiCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"router.example", "router.example"},
      {"a\x1b[31mb", "a?[31mb"},
      {"tab\there\r\n", "tab?here??"},
      {"del\x7f", "del?"},
      {"c1\u0085x", "c1?x"},
      {"evil\u202Egnp.exe", "evil?gnp.exe"},
      {"\u202A\u202B\u202C\u202D", "????"},
      {"iso\u2066\u2067\u2068\u2069", "iso????"},
      {"\u2069\u206A", "?\u206A"},   // just past the isolates: kept
      {"z\u00fcrich-\u00e9\u4e2d", "z\u00fcrich-\u00e9\u4e2d"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(termText(c.in), c.want) << c.in;
}

TEST(ColumnAligner, RightAlignsToWidestCellPlusTwo) {
  ColumnAligner a;
  a.Write("Hop\tAddress\t\n1\t10.66.1.2\t\n");
  a.Write("dst\tz\u00fc");  // a line in pieces, widths in characters
  a.Write("\ttail\n");
  EXPECT_EQ(a.Render(),
            "  Hop    Address\n"
            "    1  10.66.1.2\n"
            "  dst         z\u00fctail\n");
}

// "ccc" makes the first column 3 + 2 = 5 wide for both rows. "no tabs" holds no cell, so it
// neither widens that column nor gets padded.
TEST(ColumnAligner, RowsOfDifferentLength) {
  ColumnAligner a;
  a.Write("a\tbb\t\nccc\t\n");
  a.Write("no tabs");
  EXPECT_EQ(a.Render(), "    a  bb\n  ccc\nno tabs\n");
}

model::Hop hop(int64_t ttl, std::string ip, double cur, int64_t lost, int64_t count) {
  model::Hop h;
  h.TTL = ttl;
  h.IP = std::move(ip);
  h.Cur = cur;
  h.Lost = lost;
  h.Count = count;
  h.PL = count ? 100.0 * static_cast<double>(lost) / static_cast<double>(count) : 0;
  // 1.25 is exact in binary and lies halfway between two tenths; the rows below expect 1.2, not
  // 1.3.
  h.Avg = 1.25;
  h.Min = 0.5;
  h.Max = 2.04;
  h.Jitter = 0.33;
  return h;
}

TEST(TraceGrid, RowsTitleAndMissingValues) {
  model::Target t;
  t.ID = "t0123456789ab";
  t.Address = "10.66.4.2";
  model::Trace tr;
  tr.SampleCount = 5;
  tr.Route.emplace();
  tr.Route->push_back(hop(1, "10.66.1.2", 0.42, 0, 5));
  model::Hop named = hop(2, "10.66.2.2", -1, 1, 5);  // newest probe lost
  named.Name = "r2\x1b]0;owned\x07.lab";
  tr.Route->push_back(named);
  // An empty address prints as "*". With all 5 probes lost, Cur prints as "-" although it is 0
  // here.
  tr.Route->push_back(hop(3, "", 0, 5, 5));  // never answered
  model::Hop dst = hop(4, "10.66.4.2", 0.9, 0, 5);
  dst.Dst = true;
  tr.Route->push_back(dst);

  WallTime start = WallTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + 12h;
  std::vector<std::string> got = lines(traceGrid(t, tr, start, start + 65s));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "");
  // The span's end in local time: only its shape is fixed here.
  EXPECT_TRUE(got[1].starts_with("10.66.4.2  ")) << got[1];
  // 65 seconds past noon UTC is 12:01:05; the local zone shifts hours and minutes but leaves the
  // :05.
  EXPECT_TRUE(got[1].ends_with(":05  rounds 5")) << got[1];
  EXPECT_EQ(got[2],
            "  Hop    Address              Name  Loss%  Sent  Avg  Min  Max  Cur  Jitter");
  EXPECT_EQ(got[3],
            "    1  10.66.1.2                      0.0     5  1.2  0.5  2.0  0.4     0.3");
  // The escape and bell bytes became one "?" each, and the Name column takes its width, 16, from
  // that cleaned text.
  EXPECT_EQ(got[4],
            "    2  10.66.2.2  r2?]0;owned?.lab   20.0     5  1.2  0.5  2.0    -     0.3");
  EXPECT_EQ(got[5],
            "    3          *                    100.0     5  1.2  0.5  2.0    -     0.3");
  EXPECT_EQ(got[6],
            "  dst  10.66.4.2                      0.0     5  1.2  0.5  2.0  0.9     0.3");

  // With a label, the title is the label and the address in brackets; without one, as above, the
  // address alone.
  t.Label = "server\u202E";
  got = lines(traceGrid(t, model::Trace{}, start, start));
  ASSERT_EQ(got.size(), 3u);  // no rows: only the header
  EXPECT_TRUE(got[1].starts_with("server? (10.66.4.2)  ")) << got[1];
  EXPECT_TRUE(got[1].ends_with("  rounds 0")) << got[1];
}

// A router's unreachable answer ends the path at the lowest TTL it came
// for; answers from the destination, lost probes and other kinds do not.
TEST(TraceGrid, UnreachableEndOfARound) {
  auto hs = [](int64_t ttl, std::string kind, int64_t code, bool dst = false, bool lost = false) {
    model::HopSample h;
    h.TTL = ttl;
    h.IP = "10.66.3.2";
    h.Kind = std::move(kind);
    h.Code = code;
    h.Dst = dst;
    h.Lost = lost;
    return h;
  };
  model::Sample round;
  EXPECT_FALSE(unreachableEnd(round));  // no hops at all
  // The hops are not in TTL order: taking the first unreachable one would give 5 and "!X", while
  // the lowest is 4, whose code 1 gives "!H".
  round.Hops = {{hs(3, "ttl", 0), hs(5, "unreach", 13), hs(4, "unreach", 1), hs(6, "unreach", 0)}};
  std::optional<PathEnd> end = unreachableEnd(round);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->ttl, 4);
  EXPECT_EQ(end->mark, "!H");
  // Neither unreachable hop counts: TTL 4 is the destination itself and TTL 5 is marked lost.
  round.Hops = {
      {hs(3, "ttl", 0), hs(4, "unreach", 3, /*dst=*/true), hs(5, "unreach", 0, false, true)}};
  EXPECT_FALSE(unreachableEnd(round)) << "the destination's port unreachable is its answer";

  struct Case {
    int64_t code;
    std::string mark;
  } marks[] = {{0, "!N"},  {1, "!H"},  {2, "!P"},  {3, "!U"},  {4, "!F"},
               {5, "!S"},  {6, "!N"},  {7, "!H"},  {9, "!X"},  {10, "!X"},
               {13, "!X"}, {14, "!V"}, {15, "!C"}, {256, "!<256>"}};
  // 256 also shows that the code is not cut to a byte, which would make it 0 and "!N".
  for (const Case& c : marks) EXPECT_EQ(unreachableMark(c.code), c.mark) << c.code;
}

// With an end, the grid stops at it and marks its row after the last cell;
// the other rows are byte for byte those of the grid without an end.
TEST(TraceGrid, EndsAtTheUnreachableHop) {
  model::Target t;
  t.Address = "10.66.4.2";
  model::Trace tr;
  tr.SampleCount = 5;
  tr.Route.emplace();
  tr.Route->push_back(hop(1, "10.66.1.2", 0.42, 0, 5));
  tr.Route->push_back(hop(2, "10.66.3.2", 0.5, 0, 5));
  tr.Route->push_back(hop(3, "10.66.3.2", 0.5, 0, 5));
  // All 5 probes are lost, so this row is dropped along with TTL 3. Neither row has a cell wider
  // than the rest of its column, so the lines compared below keep the same padding.
  model::Hop dst = hop(4, "10.66.4.2", -1, 5, 5);
  dst.Dst = true;
  tr.Route->push_back(dst);
  WallTime start = WallTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + 12h;
  std::vector<std::string> plain = lines(traceGrid(t, tr, start, start + 5s));
  std::vector<std::string> ended = lines(traceGrid(t, tr, start, start + 5s, PathEnd{2, "!N"}));
  ASSERT_EQ(plain.size(), 7u);
  ASSERT_EQ(ended.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ended[i], plain[i]);
  EXPECT_EQ(ended[4], plain[4] + " !N");

  // A destination that answered stays in the grid.
  tr.Route->back() = hop(4, "10.66.4.2", 0.9, 1, 5);
  tr.Route->back().Dst = true;
  ended = lines(traceGrid(t, tr, start, start + 5s, PathEnd{2, "!N"}));
  // TTL 4 lies past the end at 2 but answered 4 of 5 probes, so only TTL 3 is gone from the 7
  // lines.
  ASSERT_EQ(ended.size(), 6u);
  EXPECT_TRUE(ended[5].starts_with("  dst")) << ended[5];
}

TEST(TraceJson, SampleLineCarriesTargetThenRoundKeys) {
  model::Target t;
  t.ID = "t0123456789ab";
  t.Address = "fd66:4::2";
  model::Sample s;
  s.T = FromUnixMillis(1'772'366'400'123);
  s.Route = 7;
  model::HopSample h;
  h.TTL = 1;
  h.IP = "fd66:1::2";
  h.RTT = 0.25;
  h.Kind = "ttl";
  s.Hops = std::vector<model::HopSample>{h};
  std::string line = sampleLine(t, s);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The ordered type keeps the keys as the text has them; plain nlohmann::json would sort them and
  // hide a wrong order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "address", "t", "route", "hops"}));
  EXPECT_EQ(j["target"], "t0123456789ab");
  EXPECT_EQ(j["address"], "fd66:4::2");
  EXPECT_EQ(j["route"], 7);
  EXPECT_EQ(j["hops"][0]["ip"], "fd66:1::2");

  s.FinalOnly = true;
  model::HopSample lost;
  lost.TTL = 2;
  lost.Lost = true;
  s.Direct = {lost};
  // Missing hops must still be written, as null: isTraceLine, which reads these lines back,
  // refuses one without the "hops" key.
  s.Hops.reset();
  j = nlohmann::ordered_json::parse(sampleLine(t, s));
  keys.clear();
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "address", "t", "route", "hops", "finalOnly",
                                            "direct"}));
  EXPECT_TRUE(j["hops"].is_null());
}

TEST(TraceJson, DocumentIsIndentedWithKeysInOrder) {
  model::Target t;
  t.ID = "t0123456789ab";
  t.Address = "10.66.4.2";
  model::Trace tr;
  tr.Target = t.ID;
  tr.SampleCount = 3;
  tr.Route = std::vector<model::Hop>{hop(1, "10.66.1.2", 0.4, 0, 3)};
  std::string doc = traceDocument({TraceRow{t, tr}});
  EXPECT_TRUE(doc.starts_with("{\n  \"engine\": \"tarnlight 1.0.0\",\n  \"targets\": [\n    {\n"
                              "      \"target\": \"t0123456789ab\",\n"
                              "      \"address\": \"10.66.4.2\",\n"
                              "      \"trace\": {\n"))
      << doc;
  EXPECT_TRUE(doc.ends_with("\n  ],\n  \"version\": 1\n}")) << doc;
  nlohmann::json j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["targets"][0]["trace"]["sampleCount"], 3);
  EXPECT_EQ(traceDocument({}), "{\n  \"engine\": \"tarnlight 1.0.0\",\n  \"targets\": [],\n"
                               "  \"version\": 1\n}");
}

}  // namespace
}  // namespace tarnd::cli
