/*
 * Turns a loaded window of rounds into the text of one export. makeExport picks the writer, builds
 * one redactor and uses it first for the file name and then for the contents, so an address has
 * the same alias in both. The redactor keeps state and numbers aliases in the order addresses
 * reach it, so reordering calls changes the output. Names and AS data are looked up by the real
 * address, and redaction follows. The CSV hop addresses come from the newest full round's route,
 * while the JSON forms carry the routes that rounds and route changes refer to.
 */
#include "core/export/export_formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "core/actions/paths.h"
#include "core/engine/errors.h"
#include "core/export/sample_lines.h"
#include "core/history/sample_model.h"
#include "core/rounds/recorder.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

std::string utcCell(int64_t ms) {
  // Division rounds toward zero, so times before 1970 are shifted by 999 to reach the second
  // below, and the remainder is folded into 0 to 999. For ms = -1 the second is (-1 - 999) / 1000
  // = -1 and the fraction is 999, which prints as 1969-12-31 23:59:59.999.
  std::time_t s = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ((ms % 1000) + 1000) % 1000);
}

std::string rfcUTC(int64_t ms) { return model::FormatTime(FromUnixMillis(ms), model::TimeZone::kUTC); }

// One CSV field by the usual quoting rule.
void field(std::string& out, std::string_view s) {
  // A leading space or tab forces quotes too, since some CSV readers trim bare fields.
  bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!s.empty() && (s[0] == ' ' || s[0] == '\t'));
  if (!quote) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    // An inner quote is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The views must stay valid during the call, which temporaries built in the argument list do. Rows
// with a varying number of fields need their own loop, because the length of an initializer_list
// is fixed in the source.
void record(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    field(out, f);
  }
  out += '\n';
}

// A missing entry gives an empty cell whatever the marker is; only an entry that is present and
// lost gives `lost`. An rtt of 1345 prints as 1.345.
std::string fmtRTT(const chop* h, const std::string& lost) {
  if (h == nullptr) return "";
  if (h->lost()) return lost;
  return fmt::format("{}", static_cast<double>(h->rtt) / 1000.0);
}

// Searches from the back, so the destination entry stored last wins. Null when the round has none,
// which fmtRTT turns into an empty cell.
const chop* lastDst(const csample& cs) {
  for (auto it = cs.hops.rbegin(); it != cs.hops.rend(); ++it) {
    if (it->dst()) return &*it;
  }
  return nullptr;
}

// Final-hop-only rounds are passed over because they hold no path to describe. Null when no round
// is full, which routeOf accepts.
const csample* newestFull(const exportData& d) {
  for (auto it = d.rounds.rbegin(); it != d.rounds.rend(); ++it) {
    if (!it->finalOnly()) return &*it;
  }
  return nullptr;
}

const route* routeOf(const exportData& d, const csample* cs) {
  if (cs == nullptr || !d.snap->routes) return nullptr;
  return d.snap->routes(cs->route);
}

// Calling an empty std::function throws, hence the test. The empty record counts as nothing known
// about the address.
diagHopInfo infoOf(const exportSource& src, const IpAddr& a) {
  if (!src.info || !a.valid()) return {};
  return src.info(a);
}

// The end of the last part, times 1000 to match the millisecond times used elsewhere. 0 means
// there are no parts, and callers then leave the note out.
int64_t roundsFrom(const exportData& d) {
  return d.parts.empty() ? 0 : d.parts.back().to() * 1000;
}

// Hop rows decorated with names and AS data, then redacted.
std::vector<model::Hop> decorated(const exportSource& src, std::vector<model::Hop> hops,
                                  redactor& r) {
  // The lookup needs the real address, so redaction comes last. Empty results do not overwrite
  // what the hop already holds, and a hop whose IP does not parse goes to the redactor
  // undecorated.
  for (model::Hop& h : hops) {
    std::optional<IpAddr> a = IpAddr::Parse(h.IP);
    if (!a) continue;
    diagHopInfo i = infoOf(src, *a);
    if (!i.name.empty()) h.Name = i.name;
    if (i.asn != 0) h.ASN = i.asn;
    if (!i.asName.empty()) h.ASName = i.asName;
  }
  return r.hops(std::move(hops));
}

// The routes the file must carry: those of the rounds and of the route
// changes (whose differences are lost on import without them).
std::set<int32_t> usedRoutes(const exportData& d, const std::vector<model::RouteChange>& changes) {
  // The set holds each id once and in ascending order, which fixes the order of the route records.
  // Id 0 means no route and is left out.
  std::set<int32_t> ids;
  for (const csample& cs : d.rounds) {
    if (cs.route != 0) ids.insert(cs.route);
  }
  for (const model::RouteChange& c : changes) {
    if (c.From != 0) ids.insert(static_cast<int32_t>(c.From));
    if (c.To != 0) ids.insert(static_cast<int32_t>(c.To));
  }
  return ids;
}

// The window is half open: a change at exactly `from` is in, one at exactly `to` is out. ndjson
// applies the same test to comments.
std::vector<model::RouteChange> windowChanges(const exportData& d) {
  std::vector<model::RouteChange> out;
  for (const model::RouteChange& c : d.snap->changes) {
    int64_t t = UnixMillis(c.T);
    if (t >= d.from && t < d.to) out.push_back(c);
  }
  return out;
}

// With `typed` the object opens with a type key and can stand as an NDJSON line; jsonExport does
// without it because its routes sit in an array of their own.
void writeRoute(model::JsonWriter& w, const exportSource& src, const route& rt, redactor& r,
                bool typed) {
  w.BeginObject();
  if (typed) {
    w.Key("type");
    w.String("route");
  }
  w.Key("id");
  w.Int(rt.id);
  w.Key("first");
  w.Time(FromUnixMillis(rt.first), model::TimeZone::kLocal);
  if (rt.dstTTL != 0) {
    w.Key("dstTtl");
    w.Int(rt.dstTTL);
  }
  w.Key("hops");
  model::WriteJson(w, decorated(src, routeHops(rt), r));
  w.EndObject();
}

// Both JSON forms share this object and differ only in `type`. Optional keys are left out when
// their value is empty, false or zero, so a missing key means no value.
void writeHeader(model::JsonWriter& w, const exportSource& src, redactor& r, std::string_view type) {
  const exportData& d = *src.data;
  const tsnap& s = *d.snap;
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("version");
  w.Int(1);
  w.Key("engine");
  w.String("tarnlight " + src.version);
  w.Key("target");
  w.BeginObject();
  w.Key("id");
  w.String(s.t.ID);
  w.Key("address");
  // A host name would tell who the user talks to: redacted, the address
  // field names the destination as the file name does.
  w.String(r.on() ? r.targetName(s.dst, s.t) : s.t.Address);
  if (!s.t.Label.empty()) {
    w.Key("label");
    w.String(r.text(s.t.Label));
  }
  if (s.dst.valid()) {
    w.Key("ip");
    w.String(r.ip(s.dst));
  }
  w.Key("intervalMs");
  w.Int(s.t.IntervalMs);
  w.EndObject();
  w.Key("config");
  model::WriteJson(w, r.config(s.cfg));
  w.Key("network");
  w.BeginObject();
  if (!src.network.Interface.empty()) {
    w.Key("interface");
    w.String(r.text(src.network.Interface));
  }
  if (!src.network.Gateway.empty()) {
    w.Key("gateway");
    // ip() returns text that is not an address unchanged; text() then replaces an address embedded
    // in it.
    w.String(r.text(r.ip(std::string_view(src.network.Gateway))));
  }
  if (!src.network.Kind.empty()) {
    w.Key("kind");
    w.String(src.network.Kind);
  }
  if (src.network.VPN) {
    w.Key("vpn");
    w.Bool(true);
  }
  w.EndObject();
  w.Key("from");
  w.Time(FromUnixMillis(d.from), model::TimeZone::kUTC);
  w.Key("to");
  w.Time(FromUnixMillis(d.to), model::TimeZone::kUTC);
  w.Key("samples");
  w.Int(static_cast<int64_t>(d.rounds.size()));
  if (r.on()) {
    w.Key("redacted");
    w.Bool(true);
  }
  // Nonzero when only the newest rounds were kept; the value is the start that was requested.
  if (d.truncated != 0) {
    w.Key("truncatedFrom");
    w.Time(FromUnixMillis(d.truncated), model::TimeZone::kUTC);
  }
  if (int64_t rf = roundsFrom(d); rf != 0) {
    w.Key("roundsFrom");
    w.Time(FromUnixMillis(rf), model::TimeZone::kUTC);
  }
  w.EndObject();
}

// `{"type":t,` followed by the keys of an object's JSON text.
void appendTyped(std::string& out, std::string_view type, std::string_view obj) {
  // `type` is written unescaped, so it must be a plain word, and `obj` must be the text of an
  // object, because its opening brace is cut off and replaced. {"a":1} becomes
  // {"type":"comment","a":1}, while {} gets no comma and becomes {"type":"comment"}.
  out += "{\"type\":\"";
  out += type;
  out += '"';
  if (obj.size() > 2) out += ',';
  out.append(obj.substr(1));
  out += '\n';
}

// Redacts the converted copy, so the loaded round keeps its real addresses; jsonExport still
// computes the trace from them afterwards.
model::Sample redactedSample(const csample& cs, const tsnap& s, redactor& r) {
  model::Sample m = toModel(cs, s.routes);
  r.sample(m);
  return m;
}

}  // namespace

std::string csvText(std::string_view s) {
  // Spreadsheets may run a cell with such a start as a formula; the apostrophe makes it text, so
  // =evil.example becomes '=evil.example. Apply this before field(), which puts the CSV quotes
  // around the result.
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' ||
                     s[0] == '\r')) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

std::string fileStamp(int64_t ms) {
  std::string cell = utcCell(ms);  // 2025-03-07 14:05:00.123
  std::string out;
  // The first 19 characters end at the seconds, so the fraction is cut off, not rounded.
  for (char c : cell.substr(0, 19)) {
    if (c == ' ') {
      out += '-';
    } else if (c != '-' && c != ':') {
      out += c;
    }
  }
  return out;
}

// This calls the redactor, so it can use up an alias number.
std::string exportBaseName(const exportData& d, redactor& r) {
  return safeName(r.targetName(d.snap->dst, d.snap->t)) + "-" + fileStamp(d.to);
}

// The destination has its own column because its TTL can differ between rounds, so its entries add
// nothing here. The set sorts the other TTLs and drops repeats: a path whose fourth hop is the
// destination gives 1, 2, 3.
std::vector<int> columns(const exportData& d) {
  std::set<int> ttls;
  for (const csample& cs : d.rounds) {
    if (cs.finalOnly()) continue;
    for (const chop& h : cs.hops) {
      if (!h.dst()) ttls.insert(h.ttl);
    }
  }
  return {ttls.begin(), ttls.end()};
}

// Three blocks in one file: a row of facts about the export, the hop table, and after an empty
// line one row per round. The byte order mark in front tells spreadsheets that the text is UTF-8.
std::string csvLong(const exportSource& src, redactor& r) {
  const exportData& d = *src.data;
  const tsnap& s = *d.snap;
  std::string out = "\xEF\xBB\xBF";
  std::vector<std::string> meta = {"# Tarnlight export", csvText(r.targetName(s.dst, s.t)),
                                   r.ip(s.dst), rfcUTC(d.from), rfcUTC(d.to),
                                   src.lost == "9999" ? "lost=9999" : "lost=empty"};
  if (d.truncated != 0) {
    meta.push_back(fmt::format("truncated: only the newest {} rounds (requested from {})",
                               d.rounds.size(), rfcUTC(d.truncated)));
  }
  if (int64_t rf = roundsFrom(d); rf != 0) meta.push_back("rounds kept one by one from " + rfcUTC(rf));
  for (size_t i = 0; i < meta.size(); ++i) {
    if (i != 0) out += ',';
    field(out, meta[i]);
  }
  out += '\n';
  record(out, {"Hop", "IP", "Name", "ASN", "AS name"});
  if (const route* rt = routeOf(d, newestFull(d))) {
    // The table ends at the destination, or at the last stored address when the destination's TTL
    // is unknown (0). ips starts at TTL 1, hence the index ttl - 1; a destination without a valid
    // address there takes rt->dst.
    int last = rt->dstTTL != 0 ? rt->dstTTL : static_cast<int>(rt->ips.size());
    for (int ttl = 1; ttl <= last; ++ttl) {
      IpAddr a = ttl <= static_cast<int>(rt->ips.size()) ? rt->ips[ttl - 1] : IpAddr();
      if (ttl == rt->dstTTL && !a.valid()) a = rt->dst;
      diagHopInfo i = infoOf(src, a);
      std::string hop = std::to_string(ttl) + (ttl == rt->dstTTL ? " (destination)" : "");
      std::string asn = i.asn != 0 ? std::to_string(i.asn) : "";
      // Redaction replaces the address and blanks the name, but the AS number and AS name stay.
      record(out, {hop, r.ip(a), r.on() ? "" : csvText(i.name), asn, csvText(i.asName)});
    }
  }
  out += '\n';
  const std::vector<int> cols = columns(d);
  std::vector<std::string> head = {"Time (UTC)", "Route"};
  for (int c : cols) head.push_back("Hop " + std::to_string(c));
  head.push_back("Destination");
  for (size_t i = 0; i < head.size(); ++i) {
    if (i != 0) out += ',';
    field(out, head[i]);
  }
  out += '\n';
  for (const csample& cs : d.rounds) {
    out += utcCell(cs.t);
    out += ',';
    out += std::to_string(cs.route);
    for (int c : cols) {
      out += ',';
      // A final-hop-only round gets empty hop cells, not the lost marker, which would report
      // losses that were not measured. Its destination cell is still filled below.
      if (!cs.finalOnly()) out += fmtRTT(cs.hop(c), src.lost);
    }
    out += ',';
    out += fmtRTT(lastDst(cs), src.lost);
    out += '\n';
  }
  return out;
}

// Hops are rows and rounds are columns. Every row needs as many cells as the first line, so a cell
// without a value still writes its comma.
std::string csvWide(const exportSource& src, redactor& r) {
  const exportData& d = *src.data;
  const tsnap& s = *d.snap;
  std::string out = "\xEF\xBB\xBF";
  out += "Hop,IP,Name";
  for (const csample& cs : d.rounds) out += "," + utcCell(cs.t);
  out += '\n';
  const route* rt = routeOf(d, newestFull(d));
  for (int c : columns(d)) {
    // The address belongs to the newest full round's route, though cells in this row may come from
    // rounds on other routes. A TTL past the end of that route has no address and no name.
    IpAddr a = rt != nullptr && c <= static_cast<int>(rt->ips.size()) ? rt->ips[c - 1] : IpAddr();
    std::string row = std::to_string(c) + ",";
    field(row, r.ip(a));
    row += ',';
    if (!r.on()) field(row, csvText(infoOf(src, a).name));
    // A hop that never answered shows "N/A" rather than a row of lost markers.
    bool answered = std::any_of(d.rounds.begin(), d.rounds.end(), [c](const csample& cs) {
      const chop* h = cs.finalOnly() ? nullptr : cs.hop(c);
      return h != nullptr && !h->lost();
    });
    // Only the 9999 marker turns into N/A; the empty marker stays empty.
    const std::string marker = !answered && src.lost == "9999" ? "N/A" : src.lost;
    for (const csample& cs : d.rounds) {
      row += ',';
      if (!cs.finalOnly()) row += fmtRTT(cs.hop(c), marker);
    }
    out += row;
    out += '\n';
  }
  out += "Destination,";
  field(out, r.ip(s.dst));
  out += ',';
  if (!r.on()) field(out, csvText(infoOf(src, s.dst).name));
  for (const csample& cs : d.rounds) {
    out += ',';
    out += fmtRTT(lastDst(cs), src.lost);
  }
  out += '\n';
  return out;
}

// One object per line in a fixed order: header, routes, route changes, comments, rounds. Routes
// thus come ahead of the lines that refer to them by id.
std::string ndjson(const exportSource& src, redactor& r) {
  const exportData& d = *src.data;
  const tsnap& s = *d.snap;
  std::string out;
  {
    model::JsonWriter w;
    writeHeader(w, src, r, "header");
    out += w.Take();
    out += '\n';
  }
  const std::vector<model::RouteChange> changes = windowChanges(d);
  for (int32_t id : usedRoutes(d, changes)) {
    const route* rt = s.routes ? s.routes(id) : nullptr;
    // An id the snapshot cannot resolve gets no route line, though a round or change may still
    // name it.
    if (rt == nullptr) continue;
    model::JsonWriter w;
    writeRoute(w, src, *rt, r, true);
    out += w.Take();
    out += '\n';
  }
  for (const model::RouteChange& c : changes) appendTyped(out, "routeChange", model::ToJson(c));
  // Taken by value because the text is redacted in place; the snapshot keeps the original.
  for (model::Comment c : s.comments) {
    int64_t t = UnixMillis(c.T);
    if (t < d.from || t >= d.to) continue;
    c.Text = r.text(c.Text);
    appendTyped(out, "comment", model::ToJson(c));
  }
  appendSampleLines(out, d.rounds, s.routes, r);
  return out;
}

// Each piece is written as text by the model's writers and parsed into one document, so that the
// whole gets a single indentation. ordered_json keeps the keys in the order they are added here.
std::string jsonExport(const exportSource& src, redactor& r) {
  const exportData& d = *src.data;
  const tsnap& s = *d.snap;
  using oj = nlohmann::ordered_json;
  auto parse = [](const std::string& text) { return oj::parse(text); };
  oj doc = oj::object();
  model::JsonWriter hw;
  writeHeader(hw, src, r, "tarnlight-export");
  doc["header"] = parse(hw.Take());
  const std::vector<model::RouteChange> changes = windowChanges(d);
  doc["routeChanges"] = parse(model::ToJson(changes));
  oj routes = oj::array();
  for (int32_t id : usedRoutes(d, changes)) {
    const route* rt = s.routes ? s.routes(id) : nullptr;
    if (rt == nullptr) continue;
    model::JsonWriter w;
    writeRoute(w, src, *rt, r, false);
    routes.push_back(parse(w.Take()));
  }
  doc["routes"] = std::move(routes);
  oj samples = oj::array();
  for (const csample& cs : d.rounds) samples.push_back(parse(model::ToJson(redactedSample(cs, s, r))));
  doc["samples"] = std::move(samples);
  TraceOptions opts;
  opts.finalOnly = s.t.FinalHopOnly;
  // Aliases are keyed by the real address, so they are looked up before decorated() redacts the
  // hops. A destination without an alias takes the target's label.
  std::vector<model::Hop> trace = computeTrace(d.rounds, s.routes, opts);
  for (model::Hop& h : trace) {
    if (auto it = s.aliases.find(h.IP); it != s.aliases.end()) h.Alias = it->second;
    if (h.Dst && h.Alias.empty()) h.Alias = s.t.Label;
  }
  doc["trace"] = parse(model::ToJson(decorated(src, std::move(trace), r)));
  return doc.dump(1);
}

// src.data and its snapshot are dereferenced without a test, so both must be set.
Expected<exportFile> makeExport(const exportSource& src, std::string_view format, bool redact) {
  const exportData& d = *src.data;
  const std::string f = Lower(format);
  // The file name is built before the contents, so a destination that needs an alias gets its
  // number ahead of the hops.
  redactor r(redact, d.snap->dst);
  exportSource s = src;
  // Any marker other than "9999" becomes the empty one, so the writers meet just two values. The
  // copy leaves the caller's source unchanged.
  s.lost = src.lost == "9999" ? "9999" : "";
  std::string base = exportBaseName(d, r);
  if (f.empty() || f == "csv" || f == "csv-long") return exportFile{csvLong(s, r), base + ".csv", "text/csv"};
  if (f == "csv-wide") {
    // Hop, IP and Name take three columns, and 3 + 16,381 = 16,384. The count is tested before any
    // CSV text is built.
    if (static_cast<int64_t>(d.rounds.size()) > kMaxWideRounds) {
      return Fail(CodedError(
          kErrBadParams,
          fmt::format("csv-wide has one column per round and spreadsheets stop at 16,384 columns: "
                      "this range has {} rounds (at most {}); choose a shorter range or csv-long",
                      d.rounds.size(), kMaxWideRounds)));
    }
    return exportFile{csvWide(s, r), base + "-wide.csv", "text/csv"};
  }
  if (f == "json") return exportFile{jsonExport(s, r), base + ".json", "application/json"};
  if (f == "ndjson") return exportFile{ndjson(s, r), base + ".ndjson", "application/x-ndjson"};
  // The message quotes the format as the caller wrote it, not the lower-cased form.
  return Fail(CodedError(kErrBadParams,
                         fmt::format("unknown export format {} (csv-wide, csv-long, ndjson, json)",
                                     Quote(format))));
}

}  // namespace tarnd::core
