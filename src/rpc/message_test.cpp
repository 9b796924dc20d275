/*
 * Checks the message codec by exact text: request lines go through DecodeRequest field by field,
 * and encoded responses and events are compared with the whole expected line, newline included.
 * One test passes a decoded id on to EncodeResponse, which inserts it unchanged, so the id must
 * already be valid JSON when decoding ends. The tests share no state and need no order. The
 * duration text used in log messages is covered here too.
 */
#include "rpc/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rpc/duration_text.h"

namespace tarnd::rpc {
namespace {

using ojson = nlohmann::ordered_json;

TEST(DecodeRequest, KeepsIdsAndParamsAsSent) {
  struct Case {
    std::string line;
    bool has_id;
    std::string id, method, params;
  } cases[] = {
      {R"({"method":"rozo"})", false, "", "rozo", "{}"},
      {R"({"id":7,"method":"rozo"})", true, "7", "rozo", "{}"},
      {R"({"id":"a","method":"x"})", true, R"("a")", "x", "{}"},
      {R"({"id":null,"method":"x"})", true, "null", "x", "{}"},
      {R"({"id":12345678901234567890123,"method":"x"})", true, "12345678901234567890123", "x",
       "{}"},
      {R"({"id":1.50e+3,"method":"x"})", true, "1.50e+3", "x", "{}"},
      // Beyond a double's range, still as sent (the JSON grammar sets no limit).
      {R"({"id":[-2.00e+0500000000,1e-999],"method":"x"})", true, "[-2.00e+0500000000,1e-999]",
       "x", "{}"},
      {R"({ "id" : { "b" : [ 1 , "s p" ] , "a" : -0 } , "method" : "x" })", true,
       R"({"b":[1,"s p"],"a":-0})", "x", "{}"},
      {R"({"method":"x","params":[1, 2]})", false, "", "x", "[1, 2]"},
      {R"({"method":"x","params":null})", false, "", "x", "null"},
      {R"({"id":1,"id":2,"method":"a","method":"b"})", true, "2", "b", "{}"},
      {R"({"\u0069d":3,"method":"\u0072ozo"})", true, "3", "rozo", "{}"},
      {R"({"id":4})", true, "4", "", "{}"},
      {R"({"id":5,"method":null})", true, "5", "", "{}"},
      {R"({"ID":5,"method":"x"})", false, "", "x", "{}"},
      {"{}", false, "", "", "{}"},
  };
  for (const auto& c : cases) {
    auto req = DecodeRequest(c.line);
    // Stops the test here, because the checks below dereference the optional.
    ASSERT_TRUE(req) << c.line;
    EXPECT_EQ(req->has_id, c.has_id) << c.line;
    EXPECT_EQ(req->id, c.id) << c.line;
    EXPECT_EQ(req->method, c.method) << c.line;
    EXPECT_EQ(req->params, c.params) << c.line;
  }
}

// An id is echoed in the answer, which must parse as JSON anywhere: text in
// its strings that is not Unicode comes back as U+FFFD, everything else as
// sent (numbers of any size included).
TEST(DecodeRequest, IdsThatAreNotUnicodeComeBackAsValidJson) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string id, want;
  } cases[] = {
      {"\"a\xff" "b\"", "\"a" + fffd + "b\""},
      {"\"\xc0\xaf\"", "\"" + fffd + fffd + "\""},                // overlong '/'
      {"\"\xed\xa0\x80\"", "\"" + fffd + fffd + fffd + "\""},     // a surrogate in UTF-8
      {"\"\xe2\x82\"", "\"" + fffd + fffd + "\""},                // cut short
      {"{\"k\xfe\":[\"\xf5\"]}", "{\"k" + fffd + "\":[\"" + fffd + "\"]}"},
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\uDC00x")", R"("\ufffdx")"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud800\\udc00")", R"("\ufffd\\udc00")"},
      // Valid text stays byte for byte.
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {R"("\ud83d\ude00 \u00e9 \" \\ \/")", R"("\ud83d\ude00 \u00e9 \" \\ \/")"},
  };
  for (const auto& c : cases) {
    auto req = DecodeRequest(R"({"id":)" + c.id + R"(,"method":"rozo"})");
    ASSERT_TRUE(req) << c.id;
    EXPECT_EQ(req->id, c.want) << c.id;
    std::string line = EncodeResponse(req->id, ojson("pong"));
    // The JSON library refuses invalid UTF-8 and lone surrogates, so accepting the line proves the
    // replacement worked.
    EXPECT_TRUE(ojson::accept(line.substr(0, line.size() - 1))) << line;
  }
}

// Several lines carry a good id and method before the fault. They fail because the whole text is
// scanned before any member is read: after the closing brace of the "trailing" case, the scan
// stops at 't' and not at the end of the line.
TEST(DecodeRequest, RejectsWhatIsNotARequest) {
  const char* lines[] = {
      "", "not json", "[1]", "\"x\"", "null", "7",
      R"({"id":1,"method":5})", R"({"id":1,"method":["x"]})",
      R"({"id":1,"method":"x"} trailing)", R"({"id":1,"method":"x")",
      R"({"id":01,"method":"x"})", R"({"id":1.,"method":"x"})", R"({"id":.5})",
      R"({"id":1,"method":"x",})", R"({"id":"a\x","method":"x"})", R"({"id":tru})",
      "{\"id\":\"tab\there\"}", R"({"id":"\u12G4"})", R"({"a" 1})", R"({1:2})",
  };
  for (const char* line : lines) EXPECT_FALSE(DecodeRequest(line)) << line;
}

// Both texts are balanced, valid JSON, so only depth can decide. The accepted one is 101 levels
// deep, counting the outer object; the refused one has 200001, enough to threaten the stack of a
// scanner that calls itself per level.
TEST(DecodeRequest, DeepNestingIsRejectedWithoutRecursion) {
  std::string deep = R"({"id":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(DecodeRequest(deep));
  std::string fine = R"({"id":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(DecodeRequest(fine));
}

TEST(EncodeResponse, ResultOrErrorObject) {
  EXPECT_EQ(EncodeResponse("7", ojson("pong")), "{\"id\":7,\"result\":\"pong\"}\n");
  ojson ordered = ojson::object();
  // Inserted out of alphabetical order to show that members leave in insertion order.
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(EncodeResponse("null", ordered), "{\"id\":null,\"result\":{\"z\":1,\"a\":2}}\n");
  EXPECT_EQ(EncodeResponse("1", Fail(Error("AUTH", "authenticate first"))),
            "{\"id\":1,\"result\":null,\"error\":{\"code\":\"AUTH\",\"message\":\"authenticate "
            "first\"}}\n");
  EXPECT_EQ(EncodeResponse("1", Fail(Error("", "plain", "try this"))),
            "{\"id\":1,\"result\":null,\"error\":{\"message\":\"plain\",\"hint\":\"try this\"}}\n");
  // dump() throws on the byte ff. The result is encoded into its own string before anything is
  // appended after the id, so the error object still completes a well-formed line.
  std::string bad = EncodeResponse("2", ojson(std::string("\xff")));
  auto j = ojson::parse(bad);
  EXPECT_EQ(j["error"]["code"], "INTERNAL");
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(
      "could not encode the result: "))
      << bad;
}

TEST(EncodeEvent, EventAndData) {
  EXPECT_EQ(*EncodeEvent("tick", ojson{{"n", 1}}), "{\"event\":\"tick\",\"data\":{\"n\":1}}\n");
  // c3 starts a two-byte sequence that never ends. Here the failure goes to the caller and no line
  // is produced.
  EXPECT_FALSE(EncodeEvent("tick", ojson(std::string("\xc3"))));
}

TEST(RawJson, SentAsWritten) {
  // Pre-encoded text keeps its own escaping and number forms.
  const std::string text = R"({"label":"\u003cb\u003e","pl":1e-7,"n":[]})";
  EXPECT_EQ(EncodeResponse("3", RawJson(text)), "{\"id\":3,\"result\":" + text + "}\n");
  EXPECT_EQ(*EncodeEvent("sample", RawJson("[1,2]")), "{\"event\":\"sample\",\"data\":[1,2]}\n");
  // Text given directly makes the same line; an odd event name is escaped.
  EXPECT_EQ(EncodeEventJson("sample", "[1,2]"), *EncodeEvent("sample", RawJson("[1,2]")));
  // The quote and the newline send the name through the JSON encoder; a raw newline would split
  // the event into two lines.
  EXPECT_EQ(EncodeEventJson("a\"b\n", "{}"), "{\"event\":\"a\\\"b\\n\",\"data\":{}}\n");
  // Other binary values are no raw text.
  EXPECT_EQ(RawJsonText(ojson::binary({1, 2})), nullptr);
  EXPECT_EQ(RawJsonText(ojson("x")), nullptr);
}

// From a minute up, smaller units are written even when zero, as in 2h0m0s; below a second the
// unit shrinks instead.
TEST(DurationText, LogForms) {
  using namespace std::chrono;
  struct {
    nanoseconds d;
    const char* text;
  } cases[] = {{seconds(10), "10s"},        {milliseconds(50), "50ms"},
               {milliseconds(1500), "1.5s"}, {seconds(90), "1m30s"},
               {hours(2), "2h0m0s"},         {microseconds(1), "1\u00b5s"},
               {nanoseconds(0), "0s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text);
}

}  // namespace
}  // namespace tarnd::rpc
