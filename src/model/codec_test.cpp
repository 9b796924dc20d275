/*
 * Checks the JSON codec in both directions, by comparing exact text when writing and field values
 * or error messages when reading. A shared fixture pins the process to one time zone, because
 * local times are part of the expected text. Round trips use records with their fields filled in,
 * and a second test writes the zero record of nearly every type, so the two together pin down key
 * order, omission and null. The remaining tests cover key matching, reading over an existing
 * record, refused input, nesting limits, text encoding and times.
 */
#include "model/codec.h"

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnd::model {
namespace {

// Local times in these tests are Central European, given as a rule so the
// test needs no zone files.
class CodecTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts with the same zone whatever the machine is set to.
  void SetUp() override {
    // The comma joins both assignments under the if, so an unset TZ changes neither. The value is
    // copied into a string at once because the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = getenv("TZ")) old_tz_ = old, had_tz_ = true;
    // POSIX counts the offset westwards, so CET-1 means one hour ahead of UTC. Summer time runs
    // from the last Sunday of March to the last Sunday of October, which gives +02:00 for the July
    // times below and +01:00 for the January one.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
  // Puts the environment back, since TZ belongs to the whole process and would leak into other
  // tests.
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      // An unset variable is removed rather than set to "", because the two can select different
      // zones.
      unsetenv("TZ");
    }
    // Needed again here, or the C library could go on using the test zone after the variable is
    // restored.
    tzset();
  }

 private:
  std::string old_tz_;
  // Tells a TZ that was set to the empty string from one that was not set, which old_tz_ alone
  // cannot.
  bool had_tz_ = false;
};

// Decodes `json` as a T, checks that it writes back byte for byte, and that
// the map-ordered document type reads it the same.
template <typename T>
void ExpectRoundTrip(const std::string& json) {
  // Adds the input to each failure message. The checks below sit on the same lines for every
  // record type, so the line number alone would not say which one failed.
  SCOPED_TRACE(json);
  Expected<T> got = FromJson<T>(json);
  // A failed ASSERT returns from this helper only; the calling test goes on with its next record.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Holds only if the input is already in the writer's own form: keys in field order, no zero
  // value under an omitted key, numbers in their shortest form and the same escapes.
  EXPECT_EQ(ToJson(*got), json);
  T again{};
  // nlohmann::json sorts its keys, so this also shows that the decoder does not depend on the
  // order of the fields.
  ASSERT_TRUE(DecodeJson(nlohmann::json::parse(json), again).has_value());
  EXPECT_EQ(again, *got);
}

// Fills in every field of a Hop, so the keys that are omitted when empty appear too. The nested
// "direct" hop shows the opposite: it has no "ip" or "tag", yet keeps "lost":0 and "pl":0.
const std::string kHop =
    R"({"ttl":3,"ip":"192.0.2.1","name":"r1.example.net","alias":"edge","asn":64500,)"
    R"("asName":"EXAMPLE-AS","count":120,"lost":3,"pl":2.5,"avg":12.345,"min":10.001,)"
    R"("max":20.5,"cur":-1,"p50":12,"p95":19.875,"jitter":0.75,"mos":4.38,"tag":"suspect",)"
    R"("others":[{"ip":"192.0.2.9","share":0.125}],"dst":true,"expired":true,)"
    R"("direct":{"ttl":3,"count":10,"lost":0,"pl":0,"avg":1.5,"min":1,"max":2,"cur":1.5,)"
    R"("p50":1.5,"p95":2,"jitter":0.1,"mos":4.4}})";

const std::string kTarget =
    R"({"id":"t0123456789ab","address":"ipv4:example.net","label":"Office \u003cmain\u003e \u0026 co",)"
    R"("family":"4","intervalMs":2500,"configId":"c0123456789ab","finalHopOnly":true,)"
    R"("followIp":true,"paused":true,"keep":"discard","notes":"line1\nline2",)"
    R"("alerts":["a0123456789ab","a111111111111"],"created":"2024-07-01T12:00:00.123Z",)"
    R"("resolvedIp":"192.0.2.10","resolveError":"no such host","directHops":[1,3,64]})";

const std::string kSegment =
    R"({"fromTtl":3,"toTtl":5,"fromIp":"192.0.2.3","toIp":"198.51.100.5","owner":"AS64500 EXAMPLE"})";

// The end time shows that a fraction is written without trailing zeros, as .5 and not .500. The
// offset is the summer one of the fixture's zone.
const std::string kIncident =
    R"({"start":"2024-07-01T13:50:00+02:00","end":"2024-07-01T13:55:00.5+02:00","pl":12.5,)"
    R"("p50":30,"p95":80.25,"jitter":5,"count":40,"routeChange":true,"kind":"loss","resolution":60})";

// SMTP and SummaryMember have no call of their own; they are covered inside Settings and Summary.
TEST_F(CodecTest, EveryRecordWritesBackByteForByte) {
  ExpectRoundTrip<Hop>(kHop);
  ExpectRoundTrip<Responder>(R"({"ip":"2001:db8::1","share":1})");
  ExpectRoundTrip<Target>(kTarget);
  // Cuts the closing brace off the target text and appends the state's own keys, because both
  // share one flat object.
  ExpectRoundTrip<TargetState>(
      kTarget.substr(0, kTarget.size() - 1) +
      R"(,"state":"warn","error":"cannot write to the data folder: disk full","dest":)" + kHop +
      R"(,"samples":42,"last":"2024-07-01T14:00:00.5+02:00","hops":9,"config":"Default Settings"})");
  ExpectRoundTrip<Config>(
      R"({"id":"c0123456789ab","name":"Fast UDP","description":"for tests","protocol":"udp",)"
      R"("port":33434,"portEnd":33500,"paris":true,"timeoutMs":3000,"sendDelayMs":5,"size":56,)"
      R"("df":true,"cargo":"zeros","interface":"eth0","maxHops":30,"expireHops":true,)"
      R"("warnMs":200,"critMs":500,"lossScale":12.5})");
  ExpectRoundTrip<Settings>(
      R"({"smtp":{"from":"mon@example.net","host":"mail.example.net","port":587,"user":"mon",)"
      R"("password":"secret","startTls":true,"tls":true},"allowLaunch":true,"asnLookup":true,)"
      R"("reverseDns":true,"keepRawDays":14,"keepDays":90,"maxPps":200,"shareHops":true,)"
      R"("metrics":true,"metricsPort":9649,"redact":true})");
  ExpectRoundTrip<Action>(
      R"({"type":"webhook","when":"each-firing","everyMin":5,"to":"ops@example.net",)"
      R"("subject":"{{alert}}","body":"down","url":"https://hooks.example.net/x?a=1\u0026b=2",)"
      R"("method":"POST","format":"json","headers":{"Authorization":"Bearer x","X-A":"1"},)"
      R"("secret":"s3","file":"/var/log/a.log","folder":"/tmp/out","minutes":60,"sound":"Ping",)"
      R"("summary":"s0123456789ab","remove":true,"finalOnly":true,"command":"/usr/bin/true","args":"-v"})");
  ExpectRoundTrip<Alert>(
      R"({"id":"a0123456789ab","name":"Slow","enabled":true,"condition":"latency-count",)"
      R"("seconds":60,"samples":10,"count":3,"overMs":150.5,"percent":20,"value":3.5,)"
      R"("minSamples":5,"ip":"192.0.2.1","mask":"192.0.2.0/24","start":"08:00","profile":"voip",)"
      R"("level":"poor","triggerSec":30,"clearSec":120,"dependsOn":"t0123456789ab",)"
      R"("quiet":"22:00-07:00","actions":[{"type":"sound","when":"start","sound":"Ping"}]})");
  ExpectRoundTrip<AlertEvent>(
      R"({"t":"2024-07-01T12:00:00Z","alert":"Slow","alertId":"a0123456789ab",)"
      R"("target":"example.net","hop":"192.0.2.1","state":"firing","message":"latency above 150 ms"})");
  // The second member has no "ttl", because its zero value is left out when writing.
  ExpectRoundTrip<Summary>(
      R"({"id":"s0123456789ab","name":"Core","members":[{"target":"t0123456789ab","ttl":3},)"
      R"({"target":"t111111111111"}],"all":true})");
  ExpectRoundTrip<SummaryRow>(R"({"target":"t0123456789ab","ttl":3,"name":"Core","state":"ok","hop":)" +
                              kHop + "}");
  // 1048575 is 2^20 - 1, the largest label that fits the 20 bits of an MPLS label.
  ExpectRoundTrip<HopSample>(
      R"({"ttl":5,"ip":"192.0.2.5","rtt":12.345,"lost":true,"kind":"unreach","code":3,)"
      R"("late":true,"mpls":[16,1048575],"dst":true})");
  ExpectRoundTrip<Sample>(
      R"({"t":"2024-07-01T14:00:00.25+02:00","route":7,"hops":[{"ttl":1,"ip":"192.0.2.1",)"
      R"("rtt":0.512,"kind":"ttl"},{"ttl":2,"lost":true}],"finalOnly":true,)"
      R"("direct":[{"ttl":1,"ip":"192.0.2.1","rtt":0.4,"kind":"reply"}]})");
  // A winter time, so the offset is +01:00. In UTC this instant is 23:30 on the day before, so a
  // mix-up of zones would change the date as well.
  ExpectRoundTrip<RouteChange>(R"({"t":"2024-01-16T00:30:00+01:00","from":1,"to":2,"changed":[3,4]})");
  ExpectRoundTrip<Comment>(
      R"({"id":"m0123456789ab","target":"t0123456789ab","t":"2024-07-01T12:00:00Z",)"
      R"("text":"ISP maintenance","auto":true})");
  ExpectRoundTrip<Point>(
      R"({"t":1719835200000,"avg":12.5,"max":30,"min":1.25,"pl":0.5,"count":120,"jitter":2.125})");
  ExpectRoundTrip<Trace>(R"({"target":"t0123456789ab","route":[)" + kHop +
                         R"(],"sampleCount":240,"from":"2024-07-01T13:50:00+02:00",)"
                         R"("to":"2024-07-01T14:00:00+02:00","routes":2})");
  ExpectRoundTrip<Incident>(kIncident);
  ExpectRoundTrip<Segment>(kSegment);
  ExpectRoundTrip<SummaryPart>(
      R"({"from":"2024-06-30T14:00:00+02:00","to":"2024-07-01T13:00:00+02:00","resolution":900,"rounds":3600})");
  // The hop tags stand as "10" before "3" because the keys are sorted as text, not as numbers.
  ExpectRoundTrip<Diagnosis>(
      R"({"target":"t0123456789ab","from":"2024-07-01T13:00:00+02:00","to":"2024-07-01T14:00:00+02:00",)"
      R"("verdict":"isp","confidence":"high","headline":"Loss starts at hop 3",)"
      R"("evidence":["hop 3 loses 12.5%","hop 2 is clean"],"nextSteps":["call the provider"],)"
      R"("suspect":)" + kSegment + R"(,"incidents":[)" + kIncident +
      R"(],"hopTags":{"10":"affected","3":"suspect"},"patterns":["evenings"],"gaps":["asleep"],)"
      R"("dest":)" + kHop +
      R"(,"profile":"voip","quality":"poor","samples":1200,)"
      R"("summarised":[{"from":"2024-06-30T14:00:00+02:00","to":"2024-07-01T13:00:00+02:00","resolution":900,"rounds":3600}]})");
  ExpectRoundTrip<Caps>(
      R"({"icmp":true,"udp":true,"tcp":true,"paris":true,"ipv6":true,"privileged":true,)"
      R"("notes":["raw sockets"],"methods":{"icmp":"raw socket","tcp":"connect"},)"
      R"("parisIcmp":true,"parisUdp":true,"parisTcp":true})");
  ExpectRoundTrip<Interface>(
      R"({"name":"eth0","addresses":["192.0.2.7/24","2001:db8::7/64"],"gateway":"192.0.2.1",)"
      R"("wifi":true,"up":true,"default":true})");
}

// The zero record of each type: what is always written, what is left out,
// and which absent lists are written as null.
TEST_F(CodecTest, ZeroRecordsOmitEmptyFieldsAndWriteAbsentListsAsNull) {
  // The zero time is written with Z even for fields that otherwise use local time, such as the "t"
  // of a Sample, although the fixture's zone is not UTC.
  const std::string z = R"("0001-01-01T00:00:00Z")";
  // Shared by the records that contain a hop. None of the optional keys appear, while the
  // statistics do.
  const std::string hop =
      R"({"ttl":0,"count":0,"lost":0,"pl":0,"avg":0,"min":0,"max":0,"cur":0,"p50":0,"p95":0,"jitter":0,"mos":0})";
  const std::string target =
      R"({"id":"","address":"","intervalMs":0,"configId":"","keep":"","created":)" + z + "}";
  // The records have different types, so each case wraps its ToJson call in a function that
  // returns a string; one table can then hold them all.
  struct Case {
    std::function<std::string()> write;
    std::string want;
  };
  // The expected texts are the full output, so a field added to a record or a changed omission
  // mark shows up here.
  const Case cases[] = {
      {[] { return ToJson(Hop{}); }, hop},
      {[] { return ToJson(Target{}); }, target},
      {[] { return ToJson(TargetState{}); },
       target.substr(0, target.size() - 1) + R"(,"state":"","dest":)" + hop +
           R"(,"samples":0,"last":)" + z + R"(,"hops":0,"config":""})"},
      {[] { return ToJson(Config{}); },
       R"({"id":"","name":"","protocol":"","port":0,"portEnd":0,"paris":false,"timeoutMs":0,)"
       R"("sendDelayMs":0,"size":0,"df":false,"maxHops":0,"expireHops":false,"warnMs":0,"critMs":0,"lossScale":0})"},
      {[] { return ToJson(Settings{}); },
       R"({"smtp":{"from":"","host":"","port":0,"startTls":false,"tls":false},"allowLaunch":false,)"
       R"("asnLookup":false,"reverseDns":false,"keepRawDays":0,"keepDays":0,"maxPps":0,)"
       R"("shareHops":false,"metrics":false,"metricsPort":0,"redact":false})"},
      {[] { return ToJson(Alert{}); },
       R"({"id":"","name":"","enabled":false,"condition":"","actions":null})"},
      {[] { return ToJson(Action{}); }, R"({"type":"","when":""})"},
      {[] { return ToJson(AlertEvent{}); },
       R"({"t":)" + z + R"(,"alert":"","target":"","state":"","message":""})"},
      {[] { return ToJson(Summary{}); }, R"({"id":"","name":"","members":null})"},
      {[] { return ToJson(SummaryMember{}); }, R"({"target":""})"},
      {[] { return ToJson(SummaryRow{}); },
       R"({"target":"","ttl":0,"name":"","state":"","hop":)" + hop + "}"},
      {[] { return ToJson(Responder{}); }, R"({"ip":"","share":0})"},
      {[] { return ToJson(HopSample{}); }, R"({"ttl":0})"},
      {[] { return ToJson(Sample{}); }, R"({"t":)" + z + R"(,"route":0,"hops":null})"},
      {[] { return ToJson(RouteChange{}); },
       R"({"t":)" + z + R"(,"from":0,"to":0,"changed":null})"},
      {[] { return ToJson(Comment{}); }, R"({"id":"","target":"","t":)" + z + R"(,"text":""})"},
      {[] { return ToJson(Point{}); },
       R"({"t":0,"avg":0,"max":0,"min":0,"pl":0,"count":0,"jitter":0})"},
      {[] { return ToJson(Trace{}); },
       R"({"target":"","route":null,"sampleCount":0,"from":)" + z + R"(,"to":)" + z + R"(,"routes":0})"},
      {[] { return ToJson(Incident{}); },
       R"({"start":)" + z + R"(,"end":)" + z + R"(,"pl":0,"p50":0,"p95":0,"jitter":0,"count":0})"},
      {[] { return ToJson(Segment{}); }, R"({"fromTtl":0,"toTtl":0})"},
      {[] { return ToJson(SummaryPart{}); },
       R"({"from":)" + z + R"(,"to":)" + z + R"(,"resolution":0,"rounds":0})"},
      {[] { return ToJson(Diagnosis{}); },
       R"({"target":"","from":)" + z + R"(,"to":)" + z +
           R"(,"verdict":"","confidence":"","headline":"","evidence":null,"nextSteps":null,)"
           R"("incidents":null,"hopTags":null,"dest":)" + hop + R"(,"samples":0})"},
      {[] { return ToJson(Caps{}); },
       R"({"icmp":false,"udp":false,"tcp":false,"paris":false,"ipv6":false,"privileged":false})"},
      {[] { return ToJson(Interface{}); },
       R"({"name":"","addresses":null,"wifi":false,"up":false})"},
  };
  // EXPECT rather than ASSERT, so one wrong record does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.write(), c.want);
}

TEST_F(CodecTest, PresentEmptyListsAreWrittenAsEmptyArraysUnlessOmitted) {
  Diagnosis d;
  // emplace() without arguments makes the optional list present but empty, which is a different
  // state from absent.
  d.Evidence.emplace();
  d.NextSteps.emplace();
  d.Incidents.emplace();
  d.HopTags.emplace();
  // A suspect with only zero fields. It must still be written, because omission looks at whether
  // the optional is set.
  d.Suspect.emplace();
  const std::string json = ToJson(d);
  EXPECT_NE(json.find(R"("evidence":[],"nextSteps":[],"suspect":{"fromTtl":0,"toTtl":0},)"
                      R"("incidents":[],"hopTags":{},)"),
            std::string::npos)
      << json;
  // Equality tells an absent list from an empty one, so this fails if the reader turned [] or {}
  // into an absent value.
  EXPECT_EQ(FromJson<Diagnosis>(json).value(), d);

  Alert a;
  a.Actions.emplace();
  // Present but empty gives [], where the zero Alert in the test above gives null.
  EXPECT_EQ(ToJson(a), R"({"id":"","name":"","enabled":false,"condition":"","actions":[]})");
  Caps caps;
  // Notes is a plain list with no absent state and is marked for omission, so when empty its key
  // disappears.
  caps.Notes = {};
  EXPECT_EQ(ToJson(caps).find("notes"), std::string::npos);
}

TEST_F(CodecTest, HopTagKeysAreOrderedAsText) {
  Diagnosis d;
  // Compared as text, '-' sorts before the digits and "10" before "2", so the order is -1, 1, 10,
  // 2. The map itself would go through them as -1, 1, 2, 10.
  d.HopTags = std::map<int64_t, std::string>{{2, "ok"}, {10, "suspect"}, {-1, "x"}, {1, "ok"}};
  const std::string json = ToJson(d);
  EXPECT_NE(json.find(R"("hopTags":{"-1":"x","1":"ok","10":"suspect","2":"ok"})"), std::string::npos)
      << json;
  // Keys are read as integers with an optional sign and leading zeros. "+7" and "007" both mean 7,
  // so they meet in one entry and the later value, "affected", replaces "ok".
  Expected<Diagnosis> back = FromJson<Diagnosis>(R"({"hopTags":{"+7":"ok","007":"affected","-2":"x"}})");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back->HopTags, (std::map<int64_t, std::string>{{7, "affected"}, {-2, "x"}}));
}

TEST_F(CodecTest, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownKeys) {
  // The escapes stand for the Kelvin sign and the long s, which fold to k and s, so these keys
  // match "keep" and "state". Unknown keys are skipped whatever they hold, including nested arrays
  // and null.
  Expected<TargetState> got = FromJson<TargetState>(
      R"({"ID":"t1","INTERVALMS":5000,"configid":"c1","unknown":{"deep":[1,{"x":null}]},)"
      R"("\u212Aeep":"discard","\u017Ftate":"ok","Dest":{"TTL":7,"Direct":{"Avg":1.5}},"extra":1e300})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "t1");
  EXPECT_EQ(got->IntervalMs, 5000);
  EXPECT_EQ(got->ConfigID, "c1");
  EXPECT_EQ(got->Keep, "discard");
  EXPECT_EQ(got->State, "ok");
  EXPECT_EQ(got->Dest.TTL, 7);
  // ASSERT, because the next line reads through the box, which would be a null pointer if empty.
  ASSERT_TRUE(got->Dest.Direct.has_value());
  EXPECT_EQ(got->Dest.Direct->Avg, 1.5);
}

TEST_F(CodecTest, LaterKeysWinInDocumentOrder) {
  // Both keys match the same field and the later one wins. This line would give "a" if the keys
  // were visited in sorted order, where "ID" comes before "id", or if an exact match were
  // preferred.
  EXPECT_EQ(FromJson<Target>(R"({"id":"a","ID":"b"})")->ID, "b");
  EXPECT_EQ(FromJson<Target>(R"({"ID":"b","id":"a"})")->ID, "a");
}

TEST_F(CodecTest, ReadingOverARecordKeepsWhatTheInputLeavesOut) {
  // Starts from the defaults, so the port of 587 and the 90 days checked below can only have
  // survived the read, not come from the input.
  Settings s = DefaultSettings();
  s.Smtp.Host = "mail.example.net";
  s.Smtp.Password = "secret";
  // One input with three cases: a plain value replaced, a nested record changed in one field, and
  // a null for a plain value, which is accepted.
  ASSERT_TRUE(DecodeJsonText(R"({"maxPps":500,"smtp":{"host":"mx.example.net"},"redact":null})", s));
  EXPECT_EQ(s.MaxPPS, 500);
  EXPECT_EQ(s.Smtp.Host, "mx.example.net");
  EXPECT_EQ(s.Smtp.Password, "secret");
  EXPECT_EQ(s.Smtp.Port, 587);
  EXPECT_EQ(s.KeepDays, 90);

  // null empties lists, maps and optional records but leaves plain values.
  Hop h;
  h.IP = "192.0.2.1";
  h.Others = {{"192.0.2.2", 0.5}};
  // emplace() creates the inner hop and returns a reference to it, so the box holds a real value
  // that null then has to clear.
  h.Direct.emplace().TTL = 4;
  ASSERT_TRUE(DecodeJsonText(R"({"ip":null,"others":null,"direct":null})", h));
  EXPECT_EQ(h.IP, "192.0.2.1");
  EXPECT_TRUE(h.Others.empty());
  EXPECT_FALSE(h.Direct.has_value());

  Alert a;
  // Creates a list with one default action, so there is something to empty.
  a.Actions.emplace(1);
  ASSERT_TRUE(DecodeJsonText(R"({"actions":null})", a));
  // null makes the list absent, not present and empty.
  EXPECT_FALSE(a.Actions.has_value());

  Target t;
  t.ID = "keep-me";
  // A null as the whole document counts as success and changes nothing, just as it does for a
  // plain field.
  ASSERT_TRUE(DecodeJsonText("null", t));
  EXPECT_EQ(t.ID, "keep-me");
}

TEST_F(CodecTest, BadInputIsAClearErrorAndChangesNothing) {
  // The decoder is a function because the cases use four record types. Only part of the message is
  // compared, which leaves room for details such as an offset.
  struct Case {
    std::function<Expected<void>(std::string_view)> decode;
    std::string input;
    std::string want;  // a part of the message
  };
  // Decodes into a fresh record that is then dropped, since these cases look only at the message.
  // The state of the record after a failure is checked at the end of the test.
  auto target = [](std::string_view in) {
    Target t;
    return DecodeJsonText(in, t);
  };
  auto config = [](std::string_view in) {
    Config c;
    return DecodeJsonText(in, c);
  };
  auto alert = [](std::string_view in) {
    Alert a;
    return DecodeJsonText(in, a);
  };
  auto diagnosis = [](std::string_view in) {
    Diagnosis d;
    return DecodeJsonText(in, d);
  };
  // Some values sit right at a limit. In {"id":"t1"} x the object takes offsets 0 to 10 and the
  // space 11, so the stray x is at 12. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. 1e3 is whole but written as a floating-point number, so an integer field
  // refuses it, and the message prints it as 1000. Nested fields are named by their path without
  // list indexes, as in Alert.actions.type.
  const Case cases[] = {
      {target, "", "unexpected end of JSON input"},
      {target, "   ", "unexpected end of JSON input"},
      {target, R"({"id":"t1","address":)", "unexpected end of JSON input"},
      {target, R"({"id":"t1)", "unexpected end of JSON input"},
      {target, R"({"id":"t1"} x)", "invalid JSON at offset 12"},
      {target, R"({"label":tru})", "invalid JSON at offset"},
      {target, "{\"label\":\"a\x01\"}", "invalid JSON at offset"},
      {target, R"([1,2])", "json: cannot unmarshal array into a value of type Target"},
      {target, R"("text")", "json: cannot unmarshal string into a value of type Target"},
      {target, R"({"intervalMs":"2500"})",
       "json: cannot unmarshal string into field Target.intervalMs of type integer"},
      {target, R"({"intervalMs":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field Target.intervalMs"},
      {target, R"({"intervalMs":99999999999999999999})",
       "into field Target.intervalMs of type integer"},
      {target, R"({"alerts":"a1"})", "string into field Target.alerts of type list"},
      {target, R"({"alerts":[1]})", "number 1 into field Target.alerts of type string"},
      {target, R"({"paused":"yes"})", "string into field Target.paused of type bool"},
      {target, R"({"created":"yesterday"})",
       R"(json: field Target.created: cannot parse "yesterday" as an RFC 3339 time)"},
      {target, R"({"created":17})", "number 17 into field Target.created of type time"},
      {config, R"({"port":2.5})", "cannot unmarshal number 2.5 into field Config.port of type integer"},
      {config, R"({"port":1e3})", "number 1000 into field Config.port"},
      {config, R"({"lossScale":1e400})", "invalid JSON: number overflow"},
      {config, R"({"lossScale":true})", "bool into field Config.lossScale of type number"},
      {alert, R"({"actions":[{"type":5}]})",
       "number 5 into field Alert.actions.type of type string"},
      {alert, R"({"actions":{}})", "object into field Alert.actions of type list"},
      {alert, R"({"actions":[{"headers":{"a":1}}]})", "into field Alert.actions.headers of type string"},
      {alert, R"({"actions":[{"headers":[]}]})", "array into field Alert.actions.headers of type map"},
      {diagnosis, R"({"hopTags":{"x":"ok"}})", R"(key "x" of field Diagnosis.hopTags)"},
      {diagnosis, R"({"hopTags":{"99999999999999999999":"ok"}})", "of field Diagnosis.hopTags"},
      {diagnosis, R"({"suspect":[]})", "array into field Diagnosis.suspect of type Segment"},
      {diagnosis, R"({"dest":{"direct":{"others":[{"share":"x"}]}}})",
       "into field Diagnosis.dest.direct.others.share of type number"},
      {target, std::string(10'001, '['), "exceeded max depth"},
      {target, R"({"notes":"\ud800"})", "invalid JSON"},
  };
  for (const Case& c : cases) {
    Expected<void> r = c.decode(c.input);
    // Stops at the first input that is accepted, because the next line reads the error, which
    // exists only after a failure.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.input << " gave: " << r.error().message();
  }

  // A failure part-way leaves the record as it was.
  Target t;
  t.ID = "t1";
  t.Label = "before";
  // The two good keys come before the bad one. A decoder that wrote straight into t would already
  // have changed the label and id when it reached "paused":1.
  ASSERT_FALSE(DecodeJsonText(R"({"label":"after","id":"t2","paused":1})", t));
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Label, "before");
}

TEST_F(CodecTest, NestingIsBounded) {
  std::string deep;
  // Builds 200 hops, each inside the "direct" field of the one before, around an empty innermost
  // object. The text is valid JSON, so it is the record decoder that has to refuse it.
  for (int i = 0; i < 200; ++i) deep += R"({"direct":)";
  deep += "{}";
  deep += std::string(200, '}');
  Expected<Hop> h = FromJson<Hop>(deep);
  ASSERT_FALSE(h.has_value());
  // The exact message shows that the limit on records was hit, not the parser's own limit, which
  // is reported as "exceeded max depth".
  EXPECT_EQ(h.error().message(), "json: records nested too deeply");

  // Deep nesting inside an unknown key is skipped, up to the parser's limit.
  std::string ignored = R"({"id":"t1","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // 5000 nested arrays pass here although 200 nested records fail above: the record limit does not
  // count what lies under an unknown key. The parser's limit still applies, and 10,001 open
  // brackets exceed it in the error test.
  Expected<Target> t = FromJson<Target>(ignored);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->ID, "t1");
}

TEST_F(CodecTest, InvalidUtf8IsReadAsReplacementCharacters) {
  // The byte E9 starts a three-byte sequence in UTF-8, but the closing quote follows it. The
  // reader must replace that one byte without swallowing the quote.
  Expected<Target> t = FromJson<Target>("{\"label\":\"caf\xe9\"}");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(t->Label, "caf\xef\xbf\xbd");
}

TEST_F(CodecTest, RoundTripTimesOfRoundsInLocalTimeAndOthersInUtc) {
  // 1,719,835,200 seconds after the epoch is 2024-07-01 12:00:00 UTC, which is 14:00 in the
  // fixture's zone. The nine further digits check that nanoseconds survive.
  const WallTime t{std::chrono::nanoseconds{1'719'835'200'123'456'789}};
  Sample s;
  s.T = t;
  Comment c;
  c.T = t;
  Target tg;
  tg.Created = t;
  AlertEvent e;
  e.T = t;
  RouteChange rc;
  rc.T = t;
  // Samples and route changes use local time with its offset; the three checks after them expect
  // the same instant in UTC with a Z.
  EXPECT_NE(ToJson(s).find(R"("t":"2024-07-01T14:00:00.123456789+02:00")"), std::string::npos);
  EXPECT_NE(ToJson(rc).find(R"("t":"2024-07-01T14:00:00.123456789+02:00")"), std::string::npos);
  EXPECT_NE(ToJson(c).find(R"("t":"2024-07-01T12:00:00.123456789Z")"), std::string::npos);
  EXPECT_NE(ToJson(tg).find(R"("created":"2024-07-01T12:00:00.123456789Z")"), std::string::npos);
  EXPECT_NE(ToJson(e).find(R"("t":"2024-07-01T12:00:00.123456789Z")"), std::string::npos);
  // A time read in another zone keeps its instant.
  EXPECT_EQ(FromJson<Sample>(R"({"t":"2024-07-01T07:00:00.123456789-05:00"})")->T, t);
}

TEST_F(CodecTest, ListsOfRecordsAreArraysAndAbsentListsNull) {
  // The second member has ttl 0, so its object has just the target.
  std::vector<SummaryMember> members{{"t1", 3}, {"t2", 0}};
  EXPECT_EQ(ToJson(members), R"([{"target":"t1","ttl":3},{"target":"t2"}])");
  EXPECT_EQ(ToJson(std::vector<Config>{}), "[]");
  // The optional overload writes null for an absent list, while the plain vector above can only
  // give [].
  EXPECT_EQ(ToJson(std::optional<std::vector<Config>>{}), "null");

  // Uses the writer by hand, as a caller does when lists go into a larger reply. WriteJson fills
  // the place of a value after Key, and the comma before "n" comes from the writer.
  JsonWriter w;
  w.BeginObject();
  w.Key("targets");
  WriteJson(w, std::vector<Target>{});
  w.Key("n");
  w.Int(0);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"targets":[],"n":0})");
}

TEST_F(CodecTest, TargetStateEmbedsTheTargetAtTheTopLevel) {
  TargetState ts;
  ts.ID = "t0123456789ab";
  ts.Address = "example.net";
  ts.State = "ok";
  const std::string json = ToJson(ts);
  // rfind with position 0 can match only at the very start, so this is a prefix test: the target's
  // keys must open the object.
  EXPECT_EQ(json.rfind(R"({"id":"t0123456789ab","address":"example.net",)", 0), 0u) << json;
  EXPECT_EQ(json.find("\"target\""), std::string::npos);
  // Parses the text again to check that a key of the base and a key of the state sit side by side
  // at the top level.
  const nlohmann::json doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc.at("state"), "ok");
  EXPECT_EQ(doc.at("id"), "t0123456789ab");
}

}  // namespace
}  // namespace tarnd::model
