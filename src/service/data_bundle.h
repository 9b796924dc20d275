// Data bundles: an engine's whole configuration (settings with the mail
// password, configurations, targets, alerts unmasked, summaries) as one
// record, and copying it into an empty engine with new ids and translated
// references. Also the three RPC methods built on them: "data.location",
// "data.export" (the app's own child engine only) and "data.import" (the
// service only).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/engine.h"
#include "engine/app.h"
#include "model/records.h"
#include "rpc/error.h"
#include "rpc/server.h"

namespace tarnd::service {

inline constexpr int64_t kBundleVersion = 1;

struct DataBundle {
  int64_t Version = kBundleVersion;
  model::Settings Settings;
  std::vector<model::Config> Configs;
  std::vector<model::Target> Targets;
  std::vector<model::Alert> Alerts;
  // The built-in summary that shows every target comes without members.
  std::vector<model::Summary> Summaries;
};

// What an import did: counts of items imported, one text per item that
// failed, and remarks for the user.
struct ImportResult {
  int64_t Configs = 0;
  int64_t Targets = 0;
  int64_t Alerts = 0;
  int64_t Summaries = 0;
  std::vector<std::string> Skipped;
  std::vector<std::string> Notes;
};

// Where the data lives, as "data.location" reports it.
struct Location {
  std::string Mode;  // "service" or "child"
  std::string Dir;
  bool Private = false;
  std::string Logs;     // output folder of log actions
  std::string Exports;  // output folder of export and report actions
  bool Confined = false;  // action files stay inside the output folders
};

// JSON forms, keys in field order.
nlohmann::ordered_json BundleJSON(const DataBundle& b);
nlohmann::ordered_json ImportResultJSON(const ImportResult& r);
nlohmann::ordered_json LocationJSON(const Location& l);

// Reads a bundle as "data.import" takes it. Every member must be there and
// of its kind: "version" a whole number (1; another version fails with
// "unsupported data version %d"), "settings" a record that decodes, the four
// lists lists (null counts as empty); otherwise "BAD_PARAMS" with the
// message "data.import needs {data: <data.export result>}" and the member at
// fault in the hint. The items of each list are decoded one by one: an item
// that does not decode is left out with a line in `skipped` ("target \"x\":
// json: ...").
std::expected<DataBundle, rpc::Error> DecodeBundle(const nlohmann::json& j,
                                                   std::vector<std::string>* skipped);

// The engine's data as a bundle.
DataBundle ExportBundle(core::Engine& engine);

// True when the engine has no targets, no alerts, no configuration but
// "default" and no summary but the built-in one.
bool IsEmpty(core::Engine& engine);

// Copies `bundle` into `engine`, which must be empty ("CONFLICT"
// otherwise). Items that fail are listed in Skipped; the import goes on.
// Imports are serialised process-wide.
// `decode_skipped` (what DecodeBundle left out) starts the Skipped list.
std::expected<ImportResult, rpc::Error> ImportBundle(core::Engine& engine,
                                                     const DataBundle& bundle,
                                                     std::vector<std::string> decode_skipped = {});

// The output folders of an engine with data folder `dir` and output base
// `output_dir` (either may be empty): {logs, exports}.
std::pair<std::string, std::string> OutputDirs(const std::string& dir,
                                               const std::string& output_dir);

// The method bodies, separate from the server for tests.
Location DataLocation(engine::Mode mode, const std::string& dir, const std::string& output_dir);
rpc::Result DataExport(core::Engine& engine, engine::Mode mode, bool trusted);
rpc::Result DataImport(core::Engine& engine, engine::Mode mode, std::string_view params);

// Registers "data.location", "data.export" and "data.import". The methods
// keep `engine` alive as long as the server holds them.
void RegisterData(rpc::Server& server, std::shared_ptr<core::Engine> engine, engine::Mode mode,
                  std::string dir, std::string output_dir);

}  // namespace tarnd::service
