/*
 * Moves a whole set of settings, configurations, targets, alerts and summaries between two engines
 * as one versioned JSON object. On export, ExportBundle gathers the records and BundleJSON writes
 * them. On import, DecodeBundle turns the JSON back into records and ImportBundle saves them into
 * an engine that IsEmpty accepts, mapping old ids to new ones as it goes. A malformed bundle is
 * refused whole, while a single bad list item is only named in a list of skipped items that
 * travels from decoding into the final result. RegisterData ties these steps to the RPC methods,
 * and the engine mode decides which of them answer.
 */
#include "service/data_bundle.h"

#include <fmt/format.h>
#include <strings.h>

#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "model/codec.h"

namespace tarnd::service {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kNeedsData = "data.import needs {data: <data.export result>}";
constexpr std::string_view kLaunchNote =
    "Alert actions that run a program stay off in the service until allowed in Options";

// Goes through the codec's text and parses it again, so the records have one JSON form everywhere;
// the ordered type keeps the members in the order the codec wrote them.
template <typename T>
ojson AsJSON(const T& v) {
  return ojson::parse(model::ToJson(v));
}

// A text field of an item that may not decode as a whole, for naming it.
std::string TextField(const nlohmann::json& item, const char* key) {
  // An item can be anything, such as a bare number, so a non-object gives an empty name rather
  // than an error. A matching key whose value is not a string is passed over as well.
  if (!item.is_object()) return "";
  for (const auto& [k, v] : item.items()) {
    if (v.is_string() && strcasecmp(k.c_str(), key) == 0) return v.get<std::string>();
  }
  return "";
}

// The member `key` of object `j`, its key matched without regard to case as
// the records' own keys are (an exact match first); nullptr when absent.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  // The result points into `j`, so it is valid only while `j` lives unchanged. With both "Version"
  // and "version" present, a search for "version" takes the exact one.
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (const auto& [k, v] : j.items()) {
    if (strcasecmp(k.c_str(), key) == 0) return &v;
  }
  return nullptr;
}

// The BAD_PARAMS answer for a bundle that cannot be read; `why` names the
// member and goes into the hint.
rpc::Error Unreadable(std::string why) {
  return rpc::Error(std::string(rpc::kCodeBadParams), std::string(kNeedsData), std::move(why));
}

// Decodes every item of list `key` (null: no items); items that fail are
// named in `skipped` as "<what> %q: %v" with the field `name_key` of the
// item.
template <typename T>
std::expected<std::vector<T>, rpc::Error> DecodeList(const nlohmann::json& j, const char* key,
                                                     const char* what, const char* name_key,
                                                     std::vector<std::string>* skipped) {
  std::vector<T> out;
  const nlohmann::json* list = Member(j, key);
  // A missing or wrongly typed list fails the whole decode, since its records would otherwise
  // vanish unnoticed. A bad item inside a proper list costs only that item.
  if (list == nullptr) return rpc::Fail(Unreadable(fmt::format("\"{}\" is missing", key)));
  if (list->is_null()) return out;
  if (!list->is_array()) return rpc::Fail(Unreadable(fmt::format("\"{}\" is not a list", key)));
  for (const auto& item : *list) {
    // A fresh record for each item, so fields read before a failure cannot carry over into the
    // next one.
    T rec{};
    if (Expected<void> r = model::DecodeJson(item, rec); !r) {
      skipped->push_back(
          fmt::format("{} {}: {}", what, Quote(TextField(item, name_key)), r.error().message()));
      continue;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// An empty result means "not imported"; callers rely on that to drop a reference or fall back to a
// default.
template <typename T>
std::string Lookup(const std::map<std::string, std::string>& m, const T& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// The member names here must match those DecodeBundle looks for, or an exported bundle could not
// be read back.
ojson BundleJSON(const DataBundle& b) {
  ojson j = ojson::object();
  j["version"] = b.Version;
  j["settings"] = AsJSON(b.Settings);
  j["configs"] = AsJSON(b.Configs);
  j["targets"] = AsJSON(b.Targets);
  j["alerts"] = AsJSON(b.Alerts);
  j["summaries"] = AsJSON(b.Summaries);
  return j;
}

ojson ImportResultJSON(const ImportResult& r) {
  ojson j = ojson::object();
  j["configs"] = r.Configs;
  j["targets"] = r.Targets;
  j["alerts"] = r.Alerts;
  j["summaries"] = r.Summaries;
  j["skipped"] = r.Skipped;
  j["notes"] = r.Notes;
  return j;
}

ojson LocationJSON(const Location& l) {
  ojson j = ojson::object();
  j["mode"] = l.Mode;
  j["dir"] = l.Dir;
  j["private"] = l.Private;
  j["logs"] = l.Logs;
  j["exports"] = l.Exports;
  j["confined"] = l.Confined;
  return j;
}

std::expected<DataBundle, rpc::Error> DecodeBundle(const nlohmann::json& j,
                                                   std::vector<std::string>* skipped) {
  if (!j.is_object()) return rpc::Fail(Unreadable("the data is not an object"));
  // The version first: a later version may shape its members differently.
  const nlohmann::json* version = Member(j, "version");
  if (version == nullptr) return rpc::Fail(Unreadable("\"version\" is missing"));
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // JSON integers above the int64 range are held as unsigned, and 9223372036854775808 would turn
  // negative in the conversion below, so it is refused here. A version written as 1.0 or "1" is
  // refused too, being a float or a string.
  if (!version->is_number_integer() ||
      (version->is_number_unsigned() && version->get<uint64_t>() > kMax)) {
    return rpc::Fail(Unreadable("\"version\" is not a whole number"));
  }
  DataBundle b;
  b.Version = version->get<int64_t>();
  // Only an exact match passes, so older versions are refused as well as later ones.
  if (b.Version != kBundleVersion) {
    return rpc::Fail(rpc::Errorf(rpc::kCodeBadParams, "unsupported data version {}", b.Version));
  }
  // The settings are one record: when they do not read, the import would
  // put defaults in their place, so the whole bundle is refused instead.
  const nlohmann::json* settings = Member(j, "settings");
  if (settings == nullptr) return rpc::Fail(Unreadable("\"settings\" is missing"));
  if (!settings->is_object()) return rpc::Fail(Unreadable("\"settings\" is not an object"));
  if (Expected<void> r = model::DecodeJson(*settings, b.Settings); !r) {
    return rpc::Fail(Unreadable("settings: " + r.error().message()));
  }
  // The four lists add to the same `skipped`, so its entries follow this order: configurations,
  // targets, alerts, summaries.
  auto configs = DecodeList<model::Config>(j, "configs", "configuration", "name", skipped);
  if (!configs) return rpc::Fail(configs.error());
  auto targets = DecodeList<model::Target>(j, "targets", "target", "address", skipped);
  if (!targets) return rpc::Fail(targets.error());
  auto alerts = DecodeList<model::Alert>(j, "alerts", "alert", "name", skipped);
  if (!alerts) return rpc::Fail(alerts.error());
  auto summaries = DecodeList<model::Summary>(j, "summaries", "summary", "name", skipped);
  if (!summaries) return rpc::Fail(summaries.error());
  b.Configs = std::move(*configs);
  b.Targets = std::move(*targets);
  b.Alerts = std::move(*alerts);
  b.Summaries = std::move(*summaries);
  return b;
}

DataBundle ExportBundle(core::Engine& engine) {
  DataBundle b;
  b.Settings = engine.SettingsUnmasked();
  b.Configs = engine.Configs();
  for (const model::TargetState& ts : engine.Targets()) {
    // The cast copies only the Target part of each state, leaving the run-time fields out of the
    // bundle.
    b.Targets.push_back(static_cast<const model::Target&>(ts));
  }
  b.Alerts = engine.AlertsUnmasked();
  b.Summaries = engine.Summaries();
  for (model::Summary& s : b.Summaries) {
    // The built-in summary goes out without a member list; the import takes nothing but its name
    // and id anyway.
    if (s.All) s.Members.reset();
  }
  return b;
}

// The default configuration and the built-in summary do not count as data. Settings are not looked
// at either, so changed settings do not stop an import and are replaced by it.
bool IsEmpty(core::Engine& engine) {
  if (!engine.Targets().empty() || !engine.AlertsUnmasked().empty()) return false;
  for (const model::Config& c : engine.Configs()) {
    if (c.ID != model::kDefaultConfigID) return false;
  }
  for (const model::Summary& s : engine.Summaries()) {
    if (!s.All) return false;
  }
  return true;
}

std::expected<ImportResult, rpc::Error> ImportBundle(core::Engine& engine,
                                                     const DataBundle& bundle,
                                                     std::vector<std::string> decode_skipped) {
  // Held from the emptiness check to the end of the copy; otherwise two imports could both find
  // the engine empty and both fill it. The save batch is declared after the lock, so it ends
  // before the lock is released.
  static std::mutex import_mu;  // one import at a time in the process
  std::lock_guard lock(import_mu);
  // Every copied item would save the state file; the whole copy saves once.
  core::Engine::SaveBatch batch = engine.BatchSaves();
  if (!IsEmpty(engine)) {
    return rpc::Fail(rpc::Error(std::string(rpc::kCodeConflict),
                                "the service already has targets, alerts or configurations; "
                                "data is only copied into an empty service"));
  }
  ImportResult res;
  res.Skipped = std::move(decode_skipped);

  // Settings. Programs never start running in the service just because the
  // app allowed them: the service's administrator decides that again.
  model::Settings settings = bundle.Settings;
  if (settings.AllowLaunch) {
    settings.AllowLaunch = false;
    res.Notes.emplace_back(kLaunchNote);
  }
  // A refusal is only recorded and the copy goes on, as with every later record that fails to
  // save.
  if (auto r = engine.SetSettings(model::ToJson(settings)); !r) {
    res.Skipped.push_back("settings: " + r.error().message());
  }

  // Configurations: "default" keeps its id, every other gets a new one.
  std::map<std::string, std::string> config_ids{
      {std::string(model::kDefaultConfigID), std::string(model::kDefaultConfigID)}};
  // The order of the steps matters: targets refer to configurations and alerts, and summaries
  // refer to targets, so what is referred to is saved first. Alerts in turn refer to targets and
  // summaries, which is why they get a second pass at the end.
  for (model::Config c : bundle.Configs) {
    const std::string old_id = c.ID;
    const bool is_default = old_id == model::kDefaultConfigID;
    if (!is_default) c.ID.clear();
    auto saved = engine.SaveConfig(c);
    if (!saved) {
      res.Skipped.push_back(
          fmt::format("configuration {}: {}", Quote(c.Name), saved.error().message()));
      continue;
    }
    // The default is already in the map and exists in the engine beforehand, so it is not counted.
    // A configuration that failed to save has no entry, which the targets below handle.
    if (!is_default) {
      config_ids[old_id] = saved->ID;
      ++res.Configs;
    }
  }

  // Alerts keep their ids, so the targets' lists stay valid.
  std::map<std::string, model::Alert> alerts;  // saved, by id
  for (const model::Alert& a : bundle.Alerts) {
    auto saved = engine.SaveAlert(a);
    if (!saved) {
      res.Skipped.push_back(fmt::format("alert {}: {}", Quote(a.Name), saved.error().message()));
      continue;
    }
    alerts[saved->ID] = *saved;
    ++res.Alerts;
  }

  // Targets get new ids.
  std::map<std::string, std::string> target_ids;
  for (const model::Target& t : bundle.Targets) {
    core::AddParams p;
    p.Address = t.Address;
    p.Label = t.Label;
    p.IntervalMs = t.IntervalMs;
    // Two fallbacks to the default: an empty id is replaced before the lookup, an unknown one
    // after it. If "a" was saved as "x", a target with "a" gets "x"; if "a" was skipped, the
    // lookup gives "" and the target gets the default.
    p.ConfigID = Lookup(config_ids, t.ConfigID.empty() ? std::string(model::kDefaultConfigID)
                                                       : t.ConfigID);
    if (p.ConfigID.empty()) p.ConfigID = std::string(model::kDefaultConfigID);
    p.FinalHopOnly = t.FinalHopOnly;
    p.FollowIP = t.FollowIP;
    p.Keep = t.Keep;
    p.Paused = t.Paused;
    p.Notes = t.Notes;
    for (const std::string& a : t.Alerts) {
      // Ids of alerts that were not saved are left out, so the new target refers only to alerts
      // that were imported.
      if (alerts.count(a)) p.Alerts.push_back(a);
    }
    p.DirectHops = t.DirectHops;
    auto added = engine.AddTarget(p);
    if (!added) {
      res.Skipped.push_back(
          fmt::format("target {}: {}", Quote(t.Address), added.error().message()));
      continue;
    }
    // An empty id is not entered, so a summary member with an empty target finds nothing below
    // instead of matching some target.
    if (!t.ID.empty()) target_ids[t.ID] = added->ID;
    ++res.Targets;
  }

  // Summaries: the built-in one only takes its name; the others are new,
  // with their members moved to the new target ids.
  std::map<std::string, std::string> summary_ids;
  for (const model::Summary& s : bundle.Summaries) {
    if (s.All) {
      // Its id stays the same, so it maps to itself and alert actions naming it keep working,
      // whether or not the rename succeeds.
      summary_ids[s.ID] = s.ID;
      if (!s.Name.empty()) {
        model::Summary rename;
        rename.ID = s.ID;
        rename.Name = s.Name;
        (void)engine.SaveSummary(rename);
      }
      continue;
    }
    model::Summary copy;
    copy.Name = s.Name;
    std::vector<model::SummaryMember> members;
    // An absent member list counts as empty. Members whose target was not imported are dropped,
    // and the summary is still saved with those that remain.
    for (const model::SummaryMember& m : s.Members.value_or(std::vector<model::SummaryMember>{})) {
      std::string id = Lookup(target_ids, m.Target);
      if (!id.empty()) members.push_back({id, m.TTL});
    }
    copy.Members = std::move(members);
    auto saved = engine.SaveSummary(copy);
    if (!saved) {
      res.Skipped.push_back(
          fmt::format("summary {}: {}", Quote(s.Name), saved.error().message()));
      continue;
    }
    if (!s.ID.empty()) summary_ids[s.ID] = saved->ID;
    ++res.Summaries;
  }

  // References inside alerts: the parent target and the summaries of
  // summary actions move to the new ids (gone when not imported).
  for (auto& [id, a] : alerts) {
    // Works on a copy so that the comparison below can skip alerts with nothing to change. If
    // target "t1" became "t9", a parent of "t1" becomes "t9"; if "t1" was skipped, the parent
    // becomes empty.
    model::Alert next = a;
    if (!next.DependsOn.empty()) next.DependsOn = Lookup(target_ids, next.DependsOn);
    if (next.Actions) {
      for (model::Action& act : *next.Actions) {
        if (act.Type == model::kActionSummary && !act.Summary.empty()) {
          act.Summary = Lookup(summary_ids, act.Summary);
        }
      }
    }
    if (next == a) continue;
    // The alert is already saved from the first pass, so a failure here leaves it in place and
    // counted, with an entry in the skipped list.
    if (auto r = engine.SaveAlert(next); !r) {
      res.Skipped.push_back(
          fmt::format("alert {} references: {}", Quote(a.Name), r.error().message()));
    }
  }
  return res;
}

// Returns the logs directory, then the exports directory. With `output_dir` "/out" they are
// "/out/logs" and "/out"; with only `dir` "/d" they are "/d/logs" and "/d/exports"; with neither,
// both are empty.
std::pair<std::string, std::string> OutputDirs(const std::string& dir,
                                               const std::string& output_dir) {
  if (!output_dir.empty()) return {output_dir + "/logs", output_dir};
  if (!dir.empty()) return {dir + "/logs", dir + "/exports"};
  return {};
}

Location DataLocation(engine::Mode mode, const std::string& dir, const std::string& output_dir) {
  Location l;
  l.Mode = mode == engine::Mode::kService ? "service" : "child";
  l.Dir = dir;
  std::tie(l.Logs, l.Exports) = OutputDirs(dir, output_dir);
  l.Confined = mode == engine::Mode::kService;
  return l;
}

rpc::Result DataExport(core::Engine& engine, engine::Mode mode, bool trusted) {
  // Both conditions must hold, because the bundle carries settings and alerts in unmasked form.
  if (mode != engine::Mode::kChild || !trusted) {
    return rpc::Fail(rpc::Error(std::string(rpc::kCodeForbidden),
                                "data.export is only available to the app's built-in engine"));
  }
  return BundleJSON(ExportBundle(engine));
}

rpc::Result DataImport(core::Engine& engine, engine::Mode mode, std::string_view params) {
  if (mode != engine::Mode::kService) {
    return rpc::Fail(rpc::Error(std::string(rpc::kCodeForbidden),
                                "data.import is only available in the service"));
  }
  auto bad = [] {
    return rpc::Fail(rpc::Error(std::string(rpc::kCodeBadParams), std::string(kNeedsData)));
  };
  // With exceptions off, unparsable text gives a discarded value, which is not an object, so it
  // gets the same answer as a wrong type. Unlike the keys inside the bundle, "data" must match
  // exactly.
  nlohmann::json p = nlohmann::json::parse(params, nullptr, /*allow_exceptions=*/false);
  if (!p.is_object()) return bad();
  auto data = p.find("data");
  if (data == p.end()) return bad();
  std::vector<std::string> skipped;
  auto bundle = DecodeBundle(*data, &skipped);
  if (!bundle) return rpc::Fail(bundle.error());
  auto res = ImportBundle(engine, *bundle, std::move(skipped));
  if (!res) return rpc::Fail(res.error());
  return ImportResultJSON(*res);
}

// The handlers that use the engine share its ownership, so it lives at least as long as they do.
// Trust is asked of the connection on each export call, while the mode is fixed at registration.
void RegisterData(rpc::Server& server, std::shared_ptr<core::Engine> engine, engine::Mode mode,
                  std::string dir, std::string output_dir) {
  server.Handle("data.location",
                [mode, dir, output_dir](const Context&, rpc::Conn&, std::string_view) -> rpc::Result {
                  return LocationJSON(DataLocation(mode, dir, output_dir));
                });
  server.Handle("data.export",
                [engine, mode](const Context&, rpc::Conn& conn, std::string_view) {
                  return DataExport(*engine, mode, conn.Trusted());
                });
  server.Handle("data.import",
                [engine, mode](const Context&, rpc::Conn&, std::string_view params) {
                  return DataImport(*engine, mode, params);
                });
}

}  // namespace tarnd::service
