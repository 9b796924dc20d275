/*
 * Turns an NDJSON export, plain or gzipped, back into a Recording and answers diagnosis queries
 * over it. ReadRecording inflates the bytes if needed and hands the text to readLines, which sorts
 * out each line by its type and fills one Recording. Rounds take one of two paths: the strict line
 * reader has them compact at once, placed against the routes read so far, while the JSON path
 * keeps model records and compacts them after the last line, when the routes are known. Both paths
 * end in one list ordered by time, which the binary searches in Diagnose depend on.
 */
#include "core/recording/recording.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/diagnosis/addr_class.h"
#include "core/recording/gunzip.h"
#include "core/recording/sample_line.h"
#include "core/stats/quality.h"
#include "core/text/number_text.h"
#include "model/codec.h"

namespace tarnd::core {
namespace {

using json = nlohmann::json;

Error lineError(size_t n, std::string_view what) { return Error(fmt::format("line {}: {}", n, what)); }

Error tooMany(size_t n) {
  return lineError(n, fmt::format("more than {} rounds; export a shorter range", kMaxRecordingRounds));
}

template <typename T>
Expected<void> decodeRecord(const json& j, T& out) {
  return model::DecodeJson(j, out);
}

// A missing key or a value that is not a string gives 0, the same as a zero time, so callers
// cannot tell these apart. Only a string that does not parse is an error.
Expected<int64_t> timeOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return int64_t{0};
  Expected<WallTime> t = model::ParseTime(it->get<std::string>());
  if (!t) return Fail(t.error());
  return IsZero(*t) ? int64_t{0} : UnixMillis(*t);
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Works on locals and assigns to `rec` after the last check that can fail, so a refused header
// leaves `rec` as it was.
Expected<void> readHeader(const json& j, Recording& rec) {
  if (!j.is_object()) return Fail("the header is not an object");
  const json t = j.value("target", json::object());
  if (!t.is_object()) return Fail("the header's target is not an object");
  model::Target tg;
  tg.ID = str(t, "id");
  tg.Address = stripControl(str(t, "address"));
  tg.Label = stripControl(str(t, "label"));
  // Clamped as a real first: a huge or fractional interval must not reach an
  // integer conversion out of range.
  const double iv = t.contains("intervalMs") && t["intervalMs"].is_number() ? t["intervalMs"].get<double>() : 0;
  // A missing interval, or one below 1, becomes 2500; 40 is raised to 100, 2500.7 is cut to 2500,
  // and 1e12 is held at 86,400,000, which is one day.
  tg.IntervalMs = iv < 1 ? 2500 : static_cast<int64_t>(std::clamp(iv, 100.0, 86'400'000.0));
  tg.ResolvedIP = str(t, "ip");
  tg.Keep = str(t, "keep") == "discard" ? "discard" : "keep";
  tg.ConfigID = "default";
  model::Config cfg;
  if (auto c = j.find("config"); c != j.end() && c->is_object()) {
    if (Expected<void> r = model::DecodeJson(*c, cfg); !r) return Fail(r.error());
  }
  model::NormalizeConfig(cfg);
  NetworkInfo net;
  if (auto n = j.find("network"); n != j.end() && n->is_object()) {
    net.Interface = str(*n, "interface");
    net.Gateway = str(*n, "gateway");
    net.Kind = str(*n, "kind");
    net.VPN = n->value("vpn", false);
  }
  Expected<int64_t> from = timeOf(j, "from"), to = timeOf(j, "to");
  if (!from) return Fail(from.error());
  if (!to) return Fail(to.error());
  rec.Target = std::move(tg);
  rec.Config = std::move(cfg);
  rec.Network = std::move(net);
  // Reads the address from rec.Target because `tg` has been moved from by now. Text that does not
  // parse gives an invalid address, not an error.
  rec.Dst = IpAddr::Parse(rec.Target.ResolvedIP).value_or(IpAddr());
  rec.From = *from;
  rec.To = *to;
  return {};
}

Expected<void> readRoute(const json& j, size_t n, Recording& rec) {
  if (!j.is_object()) return Fail(lineError(n, "a route is not an object"));
  route r;
  // A missing id reads as 0 and then fails the range check, since ids start at 1. value() returns
  // a temporary, which the const reference keeps alive to the end of the function.
  const json& idv = j.value("id", json(0));
  if (!idv.is_number_integer()) return Fail(lineError(n, "route id is not an integer"));
  int64_t id = idv.get<int64_t>();
  if (id < 1 || id > INT32_MAX) return Fail(lineError(n, fmt::format("route id {} out of range", id)));
  r.id = static_cast<int32_t>(id);
  Expected<int64_t> first = timeOf(j, "first");
  if (!first) return Fail(lineError(n, first.error().message()));
  r.first = *first;
  const json& dt = j.value("dstTtl", json(0));
  // A value that is not an integer counts as 0, but an integer outside 0 to 255 refuses the line.
  int64_t dstTtl = dt.is_number_integer() ? dt.get<int64_t>() : 0;
  if (dstTtl < 0 || dstTtl > 255) {
    return Fail(lineError(n, fmt::format("destination ttl {} out of range", dstTtl)));
  }
  r.dstTTL = static_cast<int>(dstTtl);
  r.dst = rec.Dst;
  std::vector<model::Hop> hops;
  if (auto h = j.find("hops"); h != j.end() && !h->is_null()) {
    if (!h->is_array()) return Fail(lineError(n, "the route's hops are not a list"));
    for (const json& e : *h) {
      model::Hop hop;
      if (Expected<void> d = model::DecodeJson(e, hop); !d) return Fail(lineError(n, d.error().message()));
      hops.push_back(std::move(hop));
    }
  }
  for (const model::Hop& h : hops) {
    if (h.TTL < 1 || h.TTL > 255) return Fail(lineError(n, fmt::format("hop ttl {} out of range", h.TTL)));
    // The list grows to the highest ttl met, and index ttl - 1 holds the address. Hops with ttl 1
    // and 3 give three entries, the middle one invalid.
    if (r.ips.size() < static_cast<size_t>(h.TTL)) r.ips.resize(static_cast<size_t>(h.TTL));
    IpAddr a = IpAddr::Parse(h.IP).value_or(IpAddr());
    r.ips[static_cast<size_t>(h.TTL - 1)] = a;
    // `info` is shared by all routes and keyed by address, so a later hop with a name or AS number
    // replaces what an earlier one left. A hop with neither leaves the entry alone.
    if (a.valid() && (h.ASN != 0 || !h.Name.empty())) {
      rec.info[a] = diagHopInfo{a.ToString(), stripControl(h.Name), h.ASN, stripControl(h.ASName)};
    }
  }
  // std::move is only a cast here, so r.id is still intact when it is used as the key. A second
  // line with the same id replaces the route.
  rec.routes[r.id] = std::move(r);
  return {};
}

// Checks of an exported round that the compact form relies on.
Expected<void> checkSample(const model::Sample& s) {
  auto check = [](const model::HopSample& h) -> Expected<void> {
    // compact narrows the ttl to eight bits, so a larger value would silently turn into another
    // hop.
    if (h.TTL < 1 || h.TTL > 255) return Fail(fmt::format("sample ttl {} out of range", h.TTL));
    // Written as a negated comparison so that NaN is refused too. The upper bound in ms equals
    // 4,294,967,295 µs, the largest count that 32 bits hold.
    if (!(h.RTT >= 0) || h.RTT > 4'294'967.295) return Fail(fmt::format("sample rtt {} out of range", h.RTT));
    return {};
  };
  if (s.Hops) {
    for (const model::HopSample& h : *s.Hops) {
      if (Expected<void> r = check(h); !r) return r;
    }
  }
  for (const model::HopSample& h : s.Direct) {
    if (Expected<void> r = check(h); !r) return r;
  }
  if (s.Route < 0 || s.Route > INT32_MAX) return Fail(fmt::format("route id {} out of range", s.Route));
  return {};
}

// `rt` is the round's route, or null when its id is unknown. The caller must have run checkSample
// first, because the casts below do not check ranges.
csample compact(const model::Sample& s, const route* rt) {
  csample cs;
  cs.t = UnixMillis(s.T);
  cs.route = static_cast<int32_t>(s.Route);
  if (s.FinalOnly) cs.fl |= kSampleFinalOnly;
  if (s.Hops) {
    for (const model::HopSample& h : *s.Hops) {
      chop c = chopFromModel(h);
      auto ttl = static_cast<uint8_t>(h.TTL);
      if (!h.MPLS.empty()) {
        c.fl |= kHopMpls;
        auto& labels = cs.mpls[ttl];
        for (int64_t l : h.MPLS) labels.push_back(static_cast<uint32_t>(l));
      }
      IpAddr a = IpAddr::Parse(h.IP).value_or(IpAddr());
      // An address equal to the route's is left out, so cs.ips holds just the deviations. Without
      // a route, routeAddr gives an invalid address and a valid one is therefore stored.
      if (a.valid() && !h.Lost && a != routeAddr(rt, ttl, s.FinalOnly, h.Dst)) cs.ips[ttl] = a;
      // Stable insertion in ascending ttl; a repeated ttl keeps the first.
      auto at = std::upper_bound(cs.hops.begin(), cs.hops.end(), c.ttl,
                                 [](uint8_t v, const chop& e) { return v < e.ttl; });
      // An equal ttl can only sit directly before the position found. With 1, 2 and 4 held, a
      // second 2 lands on the 4 and sees the 2 before it; a 3 goes in between.
      if (at != cs.hops.begin() && (at - 1)->ttl == c.ttl) continue;
      cs.hops.insert(at, c);
    }
  }
  for (const model::HopSample& h : s.Direct) {
    chop c = chopFromModel(h);
    auto at = std::upper_bound(cs.direct.begin(), cs.direct.end(), c.ttl,
                               [](uint8_t v, const chop& e) { return v < e.ttl; });
    if (at != cs.direct.begin() && (at - 1)->ttl == c.ttl) continue;
    cs.direct.insert(at, c);
    // Stored whether or not the route has the same address, under a key marked as direct. Only the
    // first entry of a ttl gets this far.
    if (auto a = IpAddr::Parse(h.IP)) cs.ips[static_cast<uint8_t>(c.ttl | kDirectIpKey)] = *a;
  }
  return cs;
}

// The lines of a plain recording. With `fast`, the rounds the strict reader
// takes have their addresses placed at once, against the routes read so
// far; a route line after such a round sends the whole text to the general
// reader instead (the export writes routes first).
Expected<Recording> readLines(std::string_view bytes, bool fast) {
  Recording rec;
  bool header = false;
  // Every round in file order with its time in ns: >= 0 an index into
  // rec.rounds (read by the strict reader), < 0 into `samples` (-1 - i),
  // model records compacted once all routes are known.
  std::vector<std::pair<int64_t, int64_t>> order;
  std::vector<model::Sample> samples;
  std::vector<lineAddr> addrs;
  addrMemo memo;
  // The route of the last strict round, so the map is searched only when the id changes. The
  // pointer stays good because map nodes do not move, and a route line after such a round leaves
  // this call.
  const route* rt = nullptr;
  int32_t rtID = -1;
  size_t n = 0, pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // file.
    ++n;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > kMaxRecordingLine) return Fail(lineError(n, "line too long"));
    if (fast && line.starts_with(R"({"type":"sample",)")) {
      csample cs;
      int64_t ns = 0;
      addrs.clear();
      // A refusal here is not an error: the line falls through to the JSON path, which either
      // accepts it or names the fault.
      if (readSampleLine(line, memo, cs, ns, addrs)) {
        // `order` holds the rounds of both paths, so the limit covers their sum.
        if (order.size() >= kMaxRecordingRounds) return Fail(tooMany(n));
        if (cs.route != rtID) {
          auto it = rec.routes.find(cs.route);
          rt = it == rec.routes.end() ? nullptr : &it->second;
          rtID = cs.route;
        }
        placeAddrs(cs, addrs, rt);
        order.emplace_back(ns, static_cast<int64_t>(rec.rounds.size()));
        rec.rounds.push_back(std::move(cs));
        continue;
      }
    }
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return Fail(lineError(n, "invalid JSON"));
    // Valid JSON that is not an object gets an empty type. It is passed over without an error,
    // like a line of an unknown type.
    std::string type = j.is_object() ? str(j, "type") : "";
    if (type == "header") {
      if (Expected<void> r = readHeader(j, rec); !r) return Fail(lineError(n, r.error().message()));
      header = true;
      // The header counts the rounds: room for them is made once (no more
      // than the text can hold; a round line has more than 48 bytes).
      if (auto c = j.find("samples"); c != j.end() && c->is_number_unsigned() && fast) {
        // The header's count is only a hint: a text of 4800 bytes reserves at most 100 rounds,
        // whatever the header claims.
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>({c->get<uint64_t>(), kMaxRecordingRounds, bytes.size() / 48}));
        rec.rounds.reserve(want);
        order.reserve(want);
      }
    } else if (type == "route") {
      // Rounds already placed may have missed this route, so everything is read again with
      // compaction put off to the end. This happens at most once, as rec.rounds stays empty inside
      // the loop when `fast` is false.
      if (!rec.rounds.empty()) return readLines(bytes, false);
      if (Expected<void> r = readRoute(j, n, rec); !r) return Fail(r.error());
    } else if (type == "sample") {
      model::Sample s;
      if (Expected<void> r = decodeRecord(j, s); !r) return Fail(lineError(n, r.error().message()));
      if (Expected<void> r = checkSample(s); !r) return Fail(lineError(n, r.error().message()));
      if (order.size() >= kMaxRecordingRounds) return Fail(tooMany(n));
      // Index 0 is stored as -1 and index 3 as -4, which keeps 0 free for rec.rounds; -1 - (-4)
      // gives 3 back.
      order.emplace_back(s.T.time_since_epoch().count(), -1 - static_cast<int64_t>(samples.size()));
      samples.push_back(std::move(s));
    } else if (type == "comment") {
      model::Comment c;
      // Unlike a round, a comment or route change that does not decode is dropped without failing
      // the recording.
      if (decodeRecord(j, c)) rec.Comments.push_back(std::move(c));
    } else if (type == "routeChange") {
      model::RouteChange c;
      if (decodeRecord(j, c)) rec.Changes.push_back(std::move(c));
    }
  }
  if (!header) return Fail("not a Tarnlight NDJSON export (no header line)");
  auto byTime = [](const auto& a, const auto& b) { return a.first < b.first; };
  // With no model records and the times in order, rec.rounds is already the final list.
  if (samples.empty() && std::is_sorted(order.begin(), order.end(), byTime)) return rec;
  // Stable, so rounds with the same time keep their order in the file.
  std::stable_sort(order.begin(), order.end(), byTime);
  std::vector<csample> read = std::move(rec.rounds);
  rec.rounds.clear();
  rec.rounds.reserve(order.size());
  for (const auto& [ns, ref] : order) {
    if (ref >= 0) {
      rec.rounds.push_back(std::move(read[static_cast<size_t>(ref)]));
      continue;
    }
    const model::Sample& s = samples[static_cast<size_t>(-1 - ref)];
    auto it = rec.routes.find(static_cast<int32_t>(s.Route));
    rec.rounds.push_back(compact(s, it == rec.routes.end() ? nullptr : &it->second));
  }
  return rec;
}

}  // namespace

chop chopFromModel(const model::HopSample& h) {
  return makeChop(h.TTL, h.Kind, h.Code, h.Lost, h.Late, h.RTT, h.Dst);
}

Expected<Recording> ReadRecording(std::string_view bytes, readOptions opt) {
  // Declared outside the branch because `bytes` is made to point into it and readLines still reads
  // from there.
  std::string inflated;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0x1f && static_cast<uint8_t>(bytes[1]) == 0x8b) {
    Expected<std::string> d = gunzip(bytes, kMaxRecordingBytes);
    if (!d) return Fail(d.error());
    inflated = std::move(*d);
    bytes = inflated;
  }
  return readLines(bytes, opt.fastRounds);
}

Expected<model::Diagnosis> Recording::Diagnose(int64_t from, int64_t to, std::string_view profile) const {
  // Zero picks the header's bound. If the header had none either, both ends are 0 and no round at
  // or after the epoch is selected.
  if (from == 0) from = From;
  if (to == 0) to = To;
  auto lo = std::lower_bound(rounds.begin(), rounds.end(), from,
                             [](const csample& c, int64_t t) { return c.t < t; });
  // Both searches find the first round not before their bound, so a round exactly at `to` is left
  // out. Starting at `lo` makes the range empty, not reversed, when `to` lies before `from`.
  auto hi = std::lower_bound(lo, rounds.end(), to, [](const csample& c, int64_t t) { return c.t < t; });
  diagInput in;
  in.target = Target;
  in.cfg = Config;
  in.dst = Dst;
  in.rounds = std::span<const csample>(lo, hi);
  // The callbacks capture `this` and the span above points into `rounds`, so `in` must not outlive
  // this Recording.
  in.routes = [this](int32_t id) -> const route* {
    auto it = routes.find(id);
    return it == routes.end() ? nullptr : &it->second;
  };
  in.changes = Changes;
  in.from = from;
  in.to = to;
  in.network = Network;
  in.info = [this](const IpAddr& a) {
    auto it = info.find(a);
    return it != info.end() ? it->second : diagHopInfo{.ip = a.ToString()};
  };
  // Looks at the whole recording, not just the window: one known AS number anywhere turns it on.
  in.asnOn = std::any_of(info.begin(), info.end(), [](const auto& e) { return e.second.asn != 0; });
  in.profile = LookupQualityProfile(profile);
  return diagnose(in);
}

}  // namespace tarnd::core
