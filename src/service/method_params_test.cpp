/*
 * Pins down how JSON parameters become typed fields and how engine failures become RPC errors,
 * down to the exact message text. Tables of inputs run through DecodeParams with a different field
 * list per test, and a time, a struct of mixed types or a focus window receives the values. Time
 * cases go through DecodeFrom, which folds success and failure into one string so that a single
 * table can hold both. The messages are compared whole, so rewording one in the decoder means
 * changing it here too.
 */
#include "service/method_params.h"

#include <gtest/gtest.h>

#include "core/engine/errors.h"

namespace tarnd::service {
namespace {

// The same instant as 2025-06-15T15:06:40.123Z, so the numeric, digit-string and RFC 3339 forms
// can share one expected value.
constexpr int64_t kMs = 1'750'000'000'123;

// Decodes "from" (a jtime) out of `params`: its Unix ms, or the message.
std::string DecodeFrom(std::string_view params) {
  // The field starts at 42 ms rather than zero. A result of "42" therefore means that the decoder
  // never wrote to it, while "zero" means that it stored the zero time.
  jtime from;
  from.t = FromUnixMillis(42);  // shows which forms replace a value and which leave it
  auto r = DecodeParams(params, {{"from", &from}});
  if (!r) return r.error().Code + " " + r.error().Message;
  return IsZero(from.t) ? "zero" : std::to_string(UnixMillis(from.t));
}

// Number and string forms differ at the edges. The number -1 is a valid time, but "-5" is not all
// digits, so it is read as RFC 3339 and fails. An empty string and 0 overwrite the 42 with zero,
// whereas null and an absent key keep it. The +02:00 case checks both the offset (17:06 becomes
// 15:06 UTC) and the dropping of digits below a millisecond, while a tenth fraction digit is an
// error rather than being cut off.
TEST(JsonTime, Forms) {
  const struct {
    std::string params;
    std::string want;
  } cases[] = {
      {R"({"from":1750000000123})", std::to_string(kMs)},
      {R"({"from":1750000000123.9})", std::to_string(kMs)},  // fractions dropped
      {R"({"from":"1750000000123"})", std::to_string(kMs)},
      {R"({"from":"2025-06-15T15:06:40.123Z"})", std::to_string(kMs)},
      {R"({"from":"2025-06-15T17:06:40.123456789+02:00"})", std::to_string(kMs)},
      {R"({"from":-1})", "-1"},
      {R"({"from":0})", "zero"},
      {R"({"from":""})", "zero"},
      {R"({"to":5})", "42"},    // absent: the field is left alone
      {R"({"from":null})", "42"},  // null likewise
      {R"({"FROM":7})", "7"},
      {R"({"from":"soon"})",
       R"(BAD_PARAMS invalid parameters: json: field params.from: cannot parse "soon" as an RFC 3339 time)"},
      {R"({"from":"2025-06-15T15:06:40.1234567891Z"})",
       R"(BAD_PARAMS invalid parameters: json: field params.from: cannot parse "2025-06-15T15:06:40.1234567891Z" as an RFC 3339 time)"},
      {R"({"from":"2025-06-15 15:06:40Z"})",
       R"(BAD_PARAMS invalid parameters: json: field params.from: cannot parse "2025-06-15 15:06:40Z" as an RFC 3339 time)"},
      {R"({"from":"-5"})",
       R"(BAD_PARAMS invalid parameters: json: field params.from: cannot parse "-5" as an RFC 3339 time)"},
      {R"({"from":1e300})",
       "BAD_PARAMS invalid parameters: json: field params.from: the time 1e+300 ms is outside the "
       "supported range"},
      {R"({"from":"99999999999999999999"})",
       "BAD_PARAMS invalid parameters: json: field params.from: the time 99999999999999999999 ms "
       "is outside the supported range"},
      {R"({"from":9300000000000})",
       "BAD_PARAMS invalid parameters: json: field params.from: the time 9300000000000 ms is "
       "outside the supported range"},
      {R"({"from":true})",
       "BAD_PARAMS invalid parameters: json: cannot unmarshal bool into field params.from of type "
       "time"},
      {R"({"from":{}})",
       "BAD_PARAMS invalid parameters: json: cannot unmarshal object into field params.from of "
       "type time"},
  };
  // The input is printed on a mismatch, since the loop gives the cases no names of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeFrom(c.params), c.want) << c.params;
  }
}

TEST(DecodeParams, ShapesAndTypes) {
  // One member for each of five slot types, with zero defaults so that an untouched field can be
  // recognised.
  struct Got {
    std::string id;
    int64_t n = 0;
    bool flag = false;
    std::vector<std::string> ids;
    std::vector<int64_t> ttls;
  };
  auto decode = [](std::string_view params, Got& g) {
    return DecodeParams(params, {{"id", &g.id},
                                 {"n", &g.n},
                                 {"flag", &g.flag},
                                 {"ids", &g.ids},
                                 {"ttls", &g.ttls}});
  };
  // None of these inputs names a known field, yet they all succeed: no text, blanks only, null, an
  // empty object, and an unknown key whose nested value has to be skipped whole.
  for (std::string_view empty : {"", "  \n", "null", "{}", R"({"other":[1,{"x":2}]})"}) {
    Got g;
    EXPECT_TRUE(decode(empty, g)) << empty;
    EXPECT_EQ(g.id, "");
    EXPECT_EQ(g.n, 0);
  }
  Got g;
  // "id" and "Id" match the same field without regard to case, so they count as a repeat and "b"
  // replaces "a". The number is INT64_MAX, which would lose its last digits if it passed through a
  // double.
  ASSERT_TRUE(decode(R"({"id":"a","Id":"b","n":9223372036854775807,"flag":true,)"
                     R"("ids":["x","y"],"ttls":[3,1]})",
                     g));
  EXPECT_EQ(g.id, "b") << "a repeated key: the last one counts";
  EXPECT_EQ(g.n, INT64_MAX);
  EXPECT_TRUE(g.flag);
  EXPECT_EQ(g.ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(g.ttls, (std::vector<int64_t>{3, 1}));
  // g still holds {"x","y"} from the decode above, so an empty list here proves that null cleared
  // it. A list differs in this from a time, which null leaves as it was.
  ASSERT_TRUE(decode(R"({"ids":null})", g));
  EXPECT_TRUE(g.ids.empty()) << "null empties a list";

  // The type named in the message depends on where decoding stopped. For "ids":[1] the list is
  // accepted and its element fails, so the type is string; for "ttls":{} the list itself fails, so
  // the type is list. An integer field refuses 1.0 although its value is whole, and the message
  // prints it as 1. 9223372036854775808 is INT64_MAX + 1 and is refused, not wrapped or clamped.
  const struct {
    std::string params;
    std::string message;
  } bad[] = {
      {"[]", "json: cannot unmarshal array into a value of type params"},
      {"\"\"", "json: cannot unmarshal string into a value of type params"},
      {"17", "json: cannot unmarshal number 17 into a value of type params"},
      {R"({"id":1})", "json: cannot unmarshal number 1 into field params.id of type string"},
      {R"({"n":"1"})", "json: cannot unmarshal string into field params.n of type integer"},
      {R"({"n":1.0})", "json: cannot unmarshal number 1 into field params.n of type integer"},
      {R"({"n":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field params.n of type integer"},
      {R"({"flag":1})", "json: cannot unmarshal number 1 into field params.flag of type bool"},
      {R"({"ids":[1]})", "json: cannot unmarshal number 1 into field params.ids of type string"},
      {R"({"ttls":{}})", "json: cannot unmarshal object into field params.ttls of type list"},
  };
  for (const auto& c : bad) {
    // A fresh target per case, because a failed decode may leave fields partly filled.
    Got got;
    auto r = decode(c.params, got);
    // This has to stop the test on an unexpected success, since error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().Code, "BAD_PARAMS");
    EXPECT_EQ(r.error().Message, "invalid parameters: " + c.message) << c.params;
  }
}

TEST(DecodeParams, Focus) {
  focusParam f;
  // A nested object uses the same time rules as the top level: "1000" as a string and 2000 as a
  // number both come out of ToFocus as plain milliseconds.
  ASSERT_TRUE(DecodeParams(R"({"focus":{"from":"1000","to":2000,"seconds":1.5,"all":true}})",
                           {{"focus", &f}}));
  core::Focus c = f.ToFocus();
  EXPECT_EQ(c.From, 1000);
  EXPECT_EQ(c.To, 2000);
  EXPECT_EQ(c.Seconds, 1.5);
  EXPECT_TRUE(c.All);

  focusParam none;
  ASSERT_TRUE(DecodeParams(R"({"focus":null})", {{"focus", &none}}));
  // Null leaves the window at its defaults, and ToFocus passes the zero times on as 0, not as some
  // large negative millisecond count.
  c = none.ToFocus();
  EXPECT_EQ(c.From, 0);
  EXPECT_EQ(c.To, 0);
  EXPECT_FALSE(c.All);

  // The path in the message grows with the nesting, giving params.focus.to, so the caller can tell
  // which inner key was wrong.
  auto r = DecodeParams(R"({"focus":{"to":"later"}})", {{"focus", &none}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "invalid parameters: json: field params.focus.to: cannot parse \"later\" as an RFC "
            "3339 time");
  // A bare number is a valid time but not a valid window, and it isn't taken as a count of
  // seconds.
  r = DecodeParams(R"({"focus":60})", {{"focus", &none}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "invalid parameters: json: cannot unmarshal number 60 into field params.focus of type "
            "object");
}

TEST(ToRpcError, KeepsClassAndText) {
  // The class becomes the code only and isn't repeated in the message.
  rpc::Error e = ToRpcError(core::Errorf(core::kErrNotFound, "no target {}", "t1"));
  EXPECT_EQ(e.Code, "NOT_FOUND");
  EXPECT_EQ(e.Message, "no target t1");
  // Wrapping puts "open: " in front of the text, but the class of the inner error must still be
  // found through the wrapper.
  e = ToRpcError(Error::Wrap("open", core::CodedError(core::kErrBadParams, "x")));
  EXPECT_EQ(e.Code, "BAD_PARAMS");
  EXPECT_EQ(e.Message, "open: x");
  e = ToRpcError(core::kErrEmptyRange);
  EXPECT_EQ(e.Code, "BAD_PARAMS");
  EXPECT_EQ(e.Message, "the time range is empty");
  // An error without a class gets an empty code, not a general one, so callers must be ready for
  // "".
  e = ToRpcError(Error("disk full"));
  EXPECT_EQ(e.Code, "");
  EXPECT_EQ(e.Message, "disk full");
}

}  // namespace
}  // namespace tarnd::service
