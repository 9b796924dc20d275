// What each action type does. Every text that reaches a path, a command or
// a file comes from the alert's own fields; values of variables (router
// names, AS names, labels) only ever fill message texts and single
// arguments.
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "core/actions/launch.h"
#include "core/engine/engine.h"
#include "core/engine/errors.h"
#include "core/summaries/summary_action.h"
#include "core/targets/comments.h"
#include "model/json_writer.h"

namespace tarnd::core {
namespace {

constexpr std::string_view kDefaultLogLine =
    "{{Now}}\t{{AlertName}}\t{{State}}\t{{Host.FullDisplayName}}\tlatency {{Latency}} ms\tloss "
    "{{PacketLoss}}%\t{{Condition}}";

void Field(model::JsonWriter& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

std::string Or(const std::string& s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : s;
}

// The variables with line breaks inside values turned into blanks, so that
// outside text cannot add lines of its own to a log file.
TemplateVars OneLineValues(TemplateVars vars) {
  for (auto& [k, v] : vars) std::replace_if(v.begin(), v.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return vars;
}

// The privileged service never walks through a symbolic link below its
// folders; an engine that runs as the person using it takes paths as they
// are (on macOS /tmp, /var and /etc are links).
linkRule LinksOf(const Options& o) {
  return o.Privileged || o.Mode == kModeService ? linkRule::kRefuse : linkRule::kFollow;
}

// The folder and last name of a path the action checked.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Expected<std::string> Engine::soundAction(const pendingAction& p) {
  const std::string name = Or(p.action.Sound, "buzzer");
  // The app reads the names; the ids let it find the alert and the target.
  model::JsonWriter w;
  w.BeginObject();
  Field(w, "name", name);
  Field(w, "alert", p.alertName);
  Field(w, "target", lookupVar(p.vars, "Target"));
  Field(w, "alertId", p.alertID);
  Field(w, "targetId", p.target);
  w.EndObject();
  emit("sound", w.Take());
  return "sound " + name;
}

Expected<std::string> Engine::notifyAction(const pendingAction& p) {
  model::JsonWriter w;
  w.BeginObject();
  Field(w, "title", Expand("{{AlertName}}: {{State}}", p.vars));
  Field(w, "body", Expand(Or(p.action.Body, "{{Host.FullDisplayName}} — {{Condition}}"), p.vars));
  Field(w, "alert", p.alertName);
  Field(w, "target", lookupVar(p.vars, "Target"));
  Field(w, "state", lookupVar(p.vars, "State"));
  Field(w, "alertId", p.alertID);
  Field(w, "targetId", p.target);
  w.EndObject();
  emit("notify", w.Take());
  return std::string("notification");
}

Expected<std::string> Engine::commentAction(const pendingAction& p) {
  std::string text = Expand(Or(p.action.Body, "{{AlertName}} {{State}}: {{Condition}}"), p.vars);
  std::lock_guard lock(mu_);
  auto it = targets_.find(p.target);
  if (it == targets_.end()) return Fail("the target is gone");
  targetRT& rt = *it->second;
  model::Comment c =
      AddCommentTo(rt.comments, rt.t.ID, clock_->Now(), CutBytes(std::move(text), kMaxCommentBytes), true);
  rt.commentsDirty = true;
  return "comment " + c.ID;
}

Expected<std::string> Engine::logAction(const pendingAction& p) {
  const core::OutputDirs dirs = OutputDirs();
  Expected<std::string> path = actionPath(p.action.File, dirs.Logs, opt_.Privileged, "log file");
  if (!path) return Fail(path.error());
  std::string line = Expand(Or(p.action.Body, kDefaultLogLine), OneLineValues(p.vars));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  auto [folder, name] = SplitPath(*path);
  Expected<int> fd = openFolder(folder, opt_.OutputDir.empty() ? opt_.Dir : opt_.OutputDir, LinksOf(opt_));
  if (!fd) return Fail(fd.error());
  Expected<void> w = appendLine(*fd, name, line);
  ::close(*fd);
  if (!w) return Fail(w.error());
  return "logged to " + *path;
}

Expected<std::string> Engine::routeAction(const pendingAction& p) {
  saveOnReturn save{*this};  // after the lock is released
  std::lock_guard lock(mu_);
  auto it = targets_.find(p.target);
  if (it == targets_.end()) return Fail("the target is gone");
  targetRT& rt = *it->second;
  if (rt.t.FinalHopOnly == p.action.FinalOnly) return std::string("route mode unchanged");
  // Only the route mode changes, in place: a pause, an attach or a label
  // edit made since the alert fired stays as it is.
  rt.t.FinalHopOnly = p.action.FinalOnly;
  replaceTargetLocked(rt.t);
  markDirty();
  poke();
  return std::string(p.action.FinalOnly ? "switched to final hop only" : "switched to the full route");
}

Expected<std::string> Engine::summaryAction(const pendingAction& p) {
  int64_t ttl = 0;
  if (!p.hop.empty()) {
    std::string v = lookupVar(p.vars, "Host.TTL");
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), ttl);
    if (ec != std::errc()) ttl = 0;
  }
  return runSummaryAction(*this, p.action, p.target, ttl);
}

Expected<std::string> Engine::fileAction(const pendingAction& p) {
  const bool exporting = p.action.Type == model::kActionExport;
  if (exporting) {
    std::string f = Lower(p.action.Format);
    if (f.empty() || f == "csv") f = "csv-long";
    if (f != "csv-long" && f != "csv-wide" && f != "json" && f != "ndjson") {
      return Fail(fmt::format("unknown export format {}", Quote(p.action.Format)));
    }
  }
  const core::OutputDirs dirs = OutputDirs();
  Expected<std::string> folder = actionPath(p.action.Folder, dirs.Exports, opt_.Privileged, "folder");
  if (!folder) return Fail(folder.error());
  Expected<int> fd = openFolder(*folder, opt_.OutputDir.empty() ? opt_.Dir : opt_.OutputDir, LinksOf(opt_));
  if (!fd) return Fail(fd.error());
  // A report covers the last hour by default, an export ten minutes; the
  // report is HTML and follows the redact setting.
  const int64_t minutes = p.action.Minutes > 0 ? p.action.Minutes : (exporting ? 10 : 60);
  const int64_t to = UnixMillis(clock_->Now()) + 1;
  ReportParams report;
  report.Target = p.target;
  report.From = to - minutes * 60'000;
  report.To = to;
  report.Format = "html";
  Expected<core::exportFile> file =
      exporting ? Export(p.target, to - minutes * 60'000, to, p.action.Format, "", false) : Report(report);
  if (!file) {
    ::close(*fd);
    return Fail(file.error());
  }
  Expected<std::string> name = writeNewFile(*fd, "alert-" + file->filename, file->data);
  ::close(*fd);
  if (!name) return Fail(name.error());
  return (exporting ? "exported " : "report written to ") + *folder + "/" + *name;
}

Expected<std::string> Engine::launchAction(const Context& ctx, const pendingAction& p) {
  if (Expected<void> ok = launchAllowed(); !ok) return Fail(ok.error());
  std::vector<std::string> args = splitArgs(p.action.Args);
  // Each argument is expanded on its own: a value with blanks or quotes stays
  // one argument, and the command itself is never expanded.
  for (std::string& a : args) a = Expand(a, p.vars);
  Expected<std::string> out = opt_.Exec(ctx, p.action.Command, args);
  if (!out) return Fail(out.error());
  if (!out->empty()) return "launched " + p.action.Command + ": " + *out;
  return "launched " + p.action.Command;
}

}  // namespace tarnd::core
