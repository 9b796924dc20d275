// The field lists of every record: JSON key, omission and time zone, in the
// order the keys are written.
#include "model/codec.h"

#include <type_traits>

#include "model/json_fields.h"

namespace tarnd::model::fields {
namespace {

// `R` is `T` or `const T`: one list serves reading and writing.
template <typename R, typename T>
concept Rec = std::is_same_v<std::remove_const_t<R>, T>;

// Leaves omission and time zone at the defaults of Field. The lists below use it where an empty
// value must still show: an absent Alert.Actions, for example, is written as null rather than
// dropped.
constexpr Field F(std::string_view key) { return Field{key}; }
// For values whose empty state means the same as a missing key. A reader of the output can't tell
// a field that was set to zero, false or "" from one never set, so don't use this where that
// difference counts. Switching a field between F and Omitted changes the JSON that clients see.
constexpr Field Omitted(std::string_view key) { return Field{key, kOmitEmpty}; }
// The omission rule comes before the zone in Field, so kAlways has to be spelled out to reach the
// third member. Three times ask for UTC: Target.Created, AlertEvent.T and Comment.T; other times
// go through F and get the default zone.
constexpr Field UTC(std::string_view key) { return Field{key, kAlways, TimeZone::kUTC}; }

}  // namespace

// #Record turns the argument into text exactly as typed, so Target yields "Target", and a renamed
// struct changes its record name too. The specialisations stand above the field lists because C++
// requires each one to be declared before any use that would instantiate the general template for
// that type.
#define TARND_RECORD_NAME(Record) \
  template <>                     \
  inline constexpr std::string_view kRecordName<Record> = #Record;

TARND_RECORD_NAME(Target)
TARND_RECORD_NAME(TargetState)
TARND_RECORD_NAME(Config)
TARND_RECORD_NAME(Settings)
TARND_RECORD_NAME(SMTP)
TARND_RECORD_NAME(Alert)
TARND_RECORD_NAME(Action)
TARND_RECORD_NAME(AlertEvent)
TARND_RECORD_NAME(Summary)
TARND_RECORD_NAME(SummaryMember)
TARND_RECORD_NAME(SummaryRow)
TARND_RECORD_NAME(Hop)
TARND_RECORD_NAME(Responder)
TARND_RECORD_NAME(HopSample)
TARND_RECORD_NAME(Sample)
TARND_RECORD_NAME(RouteChange)
TARND_RECORD_NAME(Comment)
TARND_RECORD_NAME(Point)
TARND_RECORD_NAME(Trace)
TARND_RECORD_NAME(Incident)
TARND_RECORD_NAME(Segment)
TARND_RECORD_NAME(SummaryPart)
TARND_RECORD_NAME(Diagnosis)
TARND_RECORD_NAME(GroupMember)
TARND_RECORD_NAME(GroupDiagnosis)
TARND_RECORD_NAME(Caps)
TARND_RECORD_NAME(Interface)
#undef TARND_RECORD_NAME

template <Rec<Target> R, typename V>
void VisitFields(R& r, V& v) {
  // One call per member: the visitor gets the key with its rules and a reference to the member.
  // With R = const Target the references are const, which suits writing; with R = Target the
  // visitor can assign through them. A member without a line here takes no part in either
  // direction.
  v(F("id"), r.ID);
  v(F("address"), r.Address);
  v(Omitted("label"), r.Label);
  v(Omitted("family"), r.Family);
  v(F("intervalMs"), r.IntervalMs);
  v(F("configId"), r.ConfigID);
  v(Omitted("finalHopOnly"), r.FinalHopOnly);
  v(Omitted("followIp"), r.FollowIP);
  v(Omitted("paused"), r.Paused);
  v(F("keep"), r.Keep);
  v(Omitted("notes"), r.Notes);
  v(Omitted("alerts"), r.Alerts);
  v(UTC("created"), r.Created);
  v(Omitted("resolvedIp"), r.ResolvedIP);
  v(Omitted("resolveError"), r.ResolveError);
  v(Omitted("directHops"), r.DirectHops);
}

// Base and derived fields share one visitor, so they land side by side in the same object, not
// nested: the 16 calls for Target come first, from "id" to "directHops", and "state" follows. A
// key added to one list must therefore not occur in the other.
template <Rec<TargetState> R, typename V>
void VisitFields(R& r, V& v) {
  using Base = std::conditional_t<std::is_const_v<R>, const Target, Target>;
  // The cast picks the Target overload: Rec compares types exactly, so a TargetState never matches
  // Rec<Target>, and without the cast this call would choose this same function and recurse
  // without end. Base repeats the constness of R because static_cast can't drop const. The Target
  // list must stay above this one so that ordinary name lookup finds it.
  VisitFields(static_cast<Base&>(r), v);
  v(F("state"), r.State);
  v(Omitted("error"), r.Error);
  v(F("dest"), r.Dest);
  v(F("samples"), r.Samples);
  v(F("last"), r.Last);
  v(F("hops"), r.Hops);
  v(F("config"), r.Config);
}

template <Rec<Config> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("id"), r.ID);
  v(F("name"), r.Name);
  v(Omitted("description"), r.Description);
  v(F("protocol"), r.Protocol);
  // Numbers and switches of a Config go through F, so zero and false are visible to the reader: a
  // Port of 0 still appears as "port". Of the whole list, just description, cargo and interface
  // may be missing.
  v(F("port"), r.Port);
  v(F("portEnd"), r.PortEnd);
  v(F("paris"), r.Paris);
  v(F("timeoutMs"), r.TimeoutMs);
  v(F("sendDelayMs"), r.SendDelayMs);
  v(F("size"), r.Size);
  v(F("df"), r.DF);
  v(Omitted("cargo"), r.Cargo);
  v(Omitted("interface"), r.Interface);
  v(F("maxHops"), r.MaxHops);
  v(F("expireHops"), r.ExpireHops);
  v(F("warnMs"), r.WarnMs);
  v(F("critMs"), r.CritMs);
  v(F("lossScale"), r.LossScale);
}

template <Rec<SMTP> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("from"), r.From);
  v(F("host"), r.Host);
  v(F("port"), r.Port);
  v(Omitted("user"), r.User);
  v(Omitted("password"), r.Password);
  v(F("startTls"), r.StartTLS);
  v(F("tls"), r.TLS);
}

template <Rec<Settings> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("smtp"), r.Smtp);
  v(F("allowLaunch"), r.AllowLaunch);
  v(F("asnLookup"), r.ASNLookup);
  v(F("reverseDns"), r.ReverseDNS);
  v(F("keepRawDays"), r.KeepRawDays);
  v(F("keepDays"), r.KeepDays);
  v(F("maxPps"), r.MaxPPS);
  v(F("shareHops"), r.ShareHops);
  v(F("metrics"), r.Metrics);
  v(F("metricsPort"), r.MetricsPort);
  // Unlike metrics and metricsPort just above, these two vanish while empty, so a reader has to
  // take a missing "web" as off.
  v(Omitted("web"), r.Web);
  v(Omitted("webPort"), r.WebPort);
  v(F("redact"), r.Redact);
}

template <Rec<Action> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("type"), r.Type);
  // Written even when empty, although "" means the same as "start"; the reader has to apply that
  // default itself.
  v(F("when"), r.When);
  v(Omitted("everyMin"), r.EveryMin);
  v(Omitted("to"), r.To);
  v(Omitted("subject"), r.Subject);
  v(Omitted("body"), r.Body);
  v(Omitted("url"), r.URL);
  v(Omitted("method"), r.Method);
  v(Omitted("format"), r.Format);
  v(Omitted("headers"), r.Headers);
  v(Omitted("secret"), r.Secret);
  v(Omitted("file"), r.File);
  v(Omitted("folder"), r.Folder);
  v(Omitted("minutes"), r.Minutes);
  v(Omitted("sound"), r.Sound);
  v(Omitted("summary"), r.Summary);
  // With false left out, a summary action without this key adds to the summary. The same holds for
  // finalOnly below: a route action without it means the full route.
  v(Omitted("remove"), r.Remove);
  v(Omitted("finalOnly"), r.FinalOnly);
  v(Omitted("command"), r.Command);
  v(Omitted("args"), r.Args);
}

template <Rec<Alert> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("id"), r.ID);
  v(F("name"), r.Name);
  v(F("enabled"), r.Enabled);
  v(F("condition"), r.Condition);
  // From here to quiet, just the parameters in use appear. A timer alert with Seconds = 300 and
  // the other parameters unset writes "seconds" and none of the keys for samples, limits or hop
  // selection. A limit of exactly 0 can't be told from no limit in the output.
  v(Omitted("seconds"), r.Seconds);
  v(Omitted("samples"), r.Samples);
  v(Omitted("count"), r.Count);
  v(Omitted("overMs"), r.OverMs);
  v(Omitted("percent"), r.Percent);
  v(Omitted("value"), r.Value);
  v(Omitted("minSamples"), r.MinSamples);
  v(Omitted("ip"), r.IP);
  v(Omitted("mask"), r.Mask);
  v(Omitted("start"), r.Start);
  v(Omitted("profile"), r.Profile);
  v(Omitted("level"), r.Level);
  v(Omitted("triggerSec"), r.TriggerSec);
  v(Omitted("clearSec"), r.ClearSec);
  v(Omitted("dependsOn"), r.DependsOn);
  v(Omitted("quiet"), r.Quiet);
  // Must stay F: Actions is an optional list, and omitting it when empty would blur the difference
  // between null (absent) and [] (present without entries).
  v(F("actions"), r.Actions);
}

template <Rec<AlertEvent> R, typename V>
void VisitFields(R& r, V& v) {
  v(UTC("t"), r.T);
  v(F("alert"), r.Alert);
  v(Omitted("alertId"), r.AlertID);
  v(F("target"), r.Target);
  v(Omitted("hop"), r.Hop);
  v(F("state"), r.State);
  v(F("message"), r.Message);
}

template <Rec<SummaryMember> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("target"), r.Target);
  v(Omitted("ttl"), r.TTL);
}

template <Rec<Summary> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("id"), r.ID);
  v(F("name"), r.Name);
  v(F("members"), r.Members);
  v(Omitted("all"), r.All);
}

template <Rec<SummaryRow> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("target"), r.Target);
  // Always written here, while SummaryMember leaves out an empty ttl. Code that matches rows to
  // members has to treat a member without the key like a row with 0.
  v(F("ttl"), r.TTL);
  v(F("name"), r.Name);
  v(F("state"), r.State);
  v(F("hop"), r.Hop);
}

template <Rec<Responder> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("ip"), r.IP);
  v(F("share"), r.Share);
}

template <Rec<Hop> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("ttl"), r.TTL);
  v(Omitted("ip"), r.IP);
  v(Omitted("name"), r.Name);
  v(Omitted("alias"), r.Alias);
  v(Omitted("asn"), r.ASN);
  v(Omitted("asName"), r.ASName);
  // The statistics are kept even at zero, because zero is a result: a hop with Count 10 and Lost 0
  // still writes "lost", so a reader can tell no loss from no data.
  v(F("count"), r.Count);
  v(F("lost"), r.Lost);
  v(F("pl"), r.PL);
  v(F("avg"), r.Avg);
  v(F("min"), r.Min);
  v(F("max"), r.Max);
  v(F("cur"), r.Cur);
  v(F("p50"), r.P50);
  v(F("p95"), r.P95);
  v(F("jitter"), r.Jitter);
  v(F("mos"), r.MOS);
  v(Omitted("tag"), r.Tag);
  v(Omitted("others"), r.Others);
  v(Omitted("dst"), r.Dst);
  v(Omitted("expired"), r.Expired);
  // The direct-ping statistics are a Hop again, so this same list serves the inner record as well.
  // The nesting ends at a hop whose Direct is empty, which writes no key.
  v(Omitted("direct"), r.Direct);
}

template <Rec<HopSample> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("ttl"), r.TTL);
  // Everything but the ttl may be missing, which keeps the record short. A sample with just TTL,
  // IP and RTT set writes three keys; the absence of "lost", "late" or the others means their
  // empty value.
  v(Omitted("ip"), r.IP);
  v(Omitted("rtt"), r.RTT);
  v(Omitted("lost"), r.Lost);
  v(Omitted("kind"), r.Kind);
  v(Omitted("code"), r.Code);
  v(Omitted("late"), r.Late);
  v(Omitted("mpls"), r.MPLS);
  v(Omitted("dst"), r.Dst);
}

template <Rec<Sample> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("t"), r.T);
  v(F("route"), r.Route);
  v(F("hops"), r.Hops);
  v(Omitted("finalOnly"), r.FinalOnly);
  v(Omitted("direct"), r.Direct);
}

template <Rec<RouteChange> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("t"), r.T);
  v(F("from"), r.From);
  v(F("to"), r.To);
  v(F("changed"), r.Changed);
}

template <Rec<Comment> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("id"), r.ID);
  v(F("target"), r.Target);
  v(UTC("t"), r.T);
  v(F("text"), r.Text);
  v(Omitted("auto"), r.Auto);
}

template <Rec<Point> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("t"), r.T);
  v(F("avg"), r.Avg);
  v(F("max"), r.Max);
  v(F("min"), r.Min);
  v(F("pl"), r.PL);
  v(F("count"), r.Count);
  v(F("jitter"), r.Jitter);
}

template <Rec<Trace> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("target"), r.Target);
  v(F("route"), r.Route);
  v(F("sampleCount"), r.SampleCount);
  v(F("from"), r.From);
  v(F("to"), r.To);
  v(F("routes"), r.Routes);
}

template <Rec<Incident> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("start"), r.Start);
  v(F("end"), r.End);
  v(F("pl"), r.PL);
  v(F("p50"), r.P50);
  v(F("p95"), r.P95);
  v(F("jitter"), r.Jitter);
  v(F("count"), r.Count);
  // The key is "routeChange" though the member is Route. Keys are spelled by hand and not derived
  // from member names, so renaming a member leaves the JSON as it was, while editing the string
  // changes the format.
  v(Omitted("routeChange"), r.Route);
  v(Omitted("kind"), r.Kind);
  v(Omitted("resolution"), r.Resolution);
}

template <Rec<Segment> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("fromTtl"), r.FromTTL);
  v(F("toTtl"), r.ToTTL);
  v(Omitted("fromIp"), r.FromIP);
  v(Omitted("toIp"), r.ToIP);
  v(Omitted("owner"), r.Owner);
}

template <Rec<SummaryPart> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("from"), r.From);
  v(F("to"), r.To);
  v(F("resolution"), r.Resolution);
  v(F("rounds"), r.Rounds);
}

template <Rec<Diagnosis> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("target"), r.Target);
  v(F("from"), r.From);
  v(F("to"), r.To);
  v(F("verdict"), r.Verdict);
  v(F("confidence"), r.Confidence);
  v(F("headline"), r.Headline);
  v(F("evidence"), r.Evidence);
  v(F("nextSteps"), r.NextSteps);
  v(Omitted("suspect"), r.Suspect);
  v(F("incidents"), r.Incidents);
  v(F("hopTags"), r.HopTags);
  v(Omitted("patterns"), r.Patterns);
  // Left out when empty here, but GroupDiagnosis writes its "gaps" in every case; a reader that
  // handles both records has to accept the missing key for this one.
  v(Omitted("gaps"), r.Gaps);
  v(F("dest"), r.Dest);
  v(Omitted("profile"), r.Profile);
  v(Omitted("quality"), r.Quality);
  v(F("samples"), r.Samples);
  v(Omitted("summarised"), r.Summarised);
}

template <Rec<GroupMember> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("target"), r.Target);
  v(F("label"), r.Label);
  v(F("verdict"), r.Verdict);
  v(F("confidence"), r.Confidence);
  v(F("headline"), r.Headline);
  v(Omitted("suspect"), r.Suspect);
  v(F("shared"), r.Shared);
}

template <Rec<GroupDiagnosis> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("from"), r.From);
  v(F("to"), r.To);
  v(F("verdict"), r.Verdict);
  v(F("confidence"), r.Confidence);
  v(F("headline"), r.Headline);
  v(Omitted("suspect"), r.Suspect);
  v(F("showing"), r.Showing);
  v(F("notShowing"), r.NotShowing);
  v(F("evidence"), r.Evidence);
  v(F("gaps"), r.Gaps);
  v(F("nextSteps"), r.NextSteps);
  v(F("targets"), r.Targets);
}

template <Rec<Caps> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("icmp"), r.ICMP);
  v(F("udp"), r.UDP);
  v(F("tcp"), r.TCP);
  v(F("paris"), r.Paris);
  v(F("ipv6"), r.IPv6);
  v(F("privileged"), r.Privileged);
  v(Omitted("notes"), r.Notes);
  v(Omitted("methods"), r.Methods);
  // The three per-protocol flags appear only when set, unlike the six flags at the top. Caps with
  // just ICMP and Paris true writes those six, four of them false, and none of these; a missing
  // key here reads as false.
  v(Omitted("parisIcmp"), r.ParisICMP);
  v(Omitted("parisUdp"), r.ParisUDP);
  v(Omitted("parisTcp"), r.ParisTCP);
}

template <Rec<Interface> R, typename V>
void VisitFields(R& r, V& v) {
  v(F("name"), r.Name);
  v(F("addresses"), r.Addresses);
  v(Omitted("gateway"), r.Gateway);
  v(F("wifi"), r.WiFi);
  v(F("up"), r.Up);
  v(Omitted("default"), r.Default);
}

}  // namespace tarnd::model::fields

namespace tarnd::model {

// Defines three ordinary functions per record, so callers need no more than their declarations and
// the field templates are instantiated in this file. The two decoders exist because ordered_json
// and json are distinct types in nlohmann's library; both hand the value to the same template and
// pass its error on to the caller. The macro is used outside the fields namespace, so the
// functions belong to tarnd::model, next to the records, where argument-dependent lookup finds
// them.
#define TARND_MODEL_JSON_CODEC(Record)                                           \
  void WriteJson(JsonWriter& w, const Record& v) { fields::WriteRecord(w, v); }  \
  Expected<void> DecodeJson(const nlohmann::ordered_json& j, Record& out) {      \
    return fields::DecodeRecord(j, out);                                         \
  }                                                                              \
  Expected<void> DecodeJson(const nlohmann::json& j, Record& out) {              \
    return fields::DecodeRecord(j, out);                                         \
  }

// A new record needs three entries in this file: its name in the first macro list, a VisitFields
// overload and a line here. These lines come after all the overloads, so every field list is
// declared before the codecs call for it.
TARND_MODEL_JSON_CODEC(Target)
TARND_MODEL_JSON_CODEC(TargetState)
TARND_MODEL_JSON_CODEC(Config)
TARND_MODEL_JSON_CODEC(Settings)
TARND_MODEL_JSON_CODEC(SMTP)
TARND_MODEL_JSON_CODEC(Alert)
TARND_MODEL_JSON_CODEC(Action)
TARND_MODEL_JSON_CODEC(AlertEvent)
TARND_MODEL_JSON_CODEC(Summary)
TARND_MODEL_JSON_CODEC(SummaryMember)
TARND_MODEL_JSON_CODEC(SummaryRow)
TARND_MODEL_JSON_CODEC(Hop)
TARND_MODEL_JSON_CODEC(Responder)
TARND_MODEL_JSON_CODEC(HopSample)
TARND_MODEL_JSON_CODEC(Sample)
TARND_MODEL_JSON_CODEC(RouteChange)
TARND_MODEL_JSON_CODEC(Comment)
TARND_MODEL_JSON_CODEC(Point)
TARND_MODEL_JSON_CODEC(Trace)
TARND_MODEL_JSON_CODEC(Incident)
TARND_MODEL_JSON_CODEC(Segment)
TARND_MODEL_JSON_CODEC(SummaryPart)
TARND_MODEL_JSON_CODEC(Diagnosis)
TARND_MODEL_JSON_CODEC(GroupMember)
TARND_MODEL_JSON_CODEC(GroupDiagnosis)
TARND_MODEL_JSON_CODEC(Caps)
TARND_MODEL_JSON_CODEC(Interface)
#undef TARND_MODEL_JSON_CODEC

}  // namespace tarnd::model
