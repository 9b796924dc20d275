// Engine: the tracing engine. One object, one lock: it owns the persisted
// state (settings, configurations, targets, alerts, summaries, aliases),
// the runtime state of every target, the prober and the tasks that drive
// them (the main loop and the five-second persistence).
//
// Thread safety: every public operation takes the engine lock for its whole
// duration and may be called from any thread. An operation that changes the
// persisted state returns once the state file holds the change (concurrent
// operations share one write). Nothing waits for the network
// with the lock held: name lookups run in background jobs handed to
// Options::Async. Events are emitted with the lock held, one at a time.
//
// Lifetime: New -> (Start(ctx) -> the context ends -> Wait) -> destruction.
// The destructor ends a running loop itself; background jobs that finish
// later find the engine gone and drop their result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wake_fd.h"
#include "core/actions/paths.h"
#include "core/actions/tasks.h"
#include "core/alerts/alert_engine.h"
#include "core/engine/options.h"
#include "core/engine/status.h"
#include "core/events/event_log.h"
#include "core/diagnosis/export_data.h"
#include "core/export/export_formats.h"
#include "core/history/tsnap.h"
#include "core/names/hop_info.h"
#include "core/rounds/recorder.h"
#include "core/sched/scheduler.h"
#include "core/state/persisted.h"
#include "core/targets/target_rt.h"
#include "model/records.h"
#include "probe/caps.h"
#include "probe/prober.h"
#include "probe/result_queue.h"

namespace tarnd::core {

struct reportData;  // core/report/report.h

struct Focus;
class nameCache;
struct route;

// What an add request carries; every field but Address may be empty.
struct AddParams {
  std::string Address{};
  std::string Label{};
  int64_t IntervalMs = 0;
  std::string ConfigID{};
  bool FinalHopOnly = false;
  bool FollowIP = false;
  std::string Keep{};
  bool Paused = false;
  std::string Notes{};
  std::vector<std::string> Alerts{};
  std::vector<int64_t> DirectHops{};
};

// The window and quality profile of a diagnosis; zero times are absent.
struct DiagnoseParams {
  std::string Target;
  WallTime From;
  WallTime To;
  std::string Profile;
};

// The window and quality profile of a diagnosis over several targets: the
// targets of a summary ("all": every target), or a list of ids.
struct GroupDiagnoseParams {
  std::string Summary;
  std::vector<std::string> Targets;
  WallTime From;
  WallTime To;
  double Minutes = 0;  // with no From: the last this many minutes before To
  std::string Profile;
  std::map<std::string, std::string> Labels;  // target id -> name in the texts; absent: its label
};

// A connection report of one target's window; zero times are absent.
struct ReportParams {
  std::string Target;
  int64_t From = 0, To = 0;  // Unix ms
  std::string Format;        // "", "html", "md", "markdown", "csv", "ndjson" (any case)
  std::optional<bool> Redact;  // absent: the setting "redact" decides
  std::string Profile;       // quality profile id
  std::string Notes;         // the tester's notes
};

// A connection report of several targets' shared window, led by their
// group diagnosis: HTML or Markdown only.
struct GroupReportParams {
  std::vector<std::string> Targets;
  int64_t From = 0, To = 0;  // Unix ms
  std::string Format;        // "", "html", "md", "markdown" (any case)
  std::optional<bool> Redact;
  std::string Profile;
  std::string Notes;
};

// The outcome of testing one action: failures of the action are ok false
// with the error's text.
struct TestResult {
  bool ok = false;
  std::string message;
};


struct ImportError {
  int64_t Line = 0;  // 1-based, counting every line
  std::string Text;  // the trimmed line
  std::string Error;
};

struct ImportResult {
  std::vector<model::Target> Added;
  std::vector<ImportError> Errors;
};

class Engine {
 public:
  // Loads the state of Options::Dir (creating "targets" inside it). Fails
  // only when the data folder cannot be made.
  [[nodiscard]] static Expected<std::unique_ptr<Engine>> New(Options opt);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ----- Lifecycle (engine.cpp, engine_loop.cpp)
  // Starts the prober (a failure is kept, not returned), the main loop and
  // the persistence task; they stop when `ctx` ends. "already running".
  [[nodiscard]] Expected<void> Start(const Context& ctx);
  // True when the loop finished its shutdown within `timeout`, or at once
  // when the engine was never started.
  bool Wait(std::chrono::nanoseconds timeout);
  // On an engine that is not running: writes what is pending and the state.
  void Close();
  // Writes the finished rollup buckets and persists now.
  void Flush();

  // While the object lives, the operations of the thread that made it leave
  // their changes for it to save, once, as it ends: for bulk copies that
  // would otherwise write the state file once per item (engine_persist.cpp).
  class SaveBatch {
   public:
    explicit SaveBatch(Engine& e);
    ~SaveBatch();
    SaveBatch(const SaveBatch&) = delete;
    SaveBatch& operator=(const SaveBatch&) = delete;

   private:
    Engine& e_;
    const Engine* outer_;
  };
  [[nodiscard]] SaveBatch BatchSaves() { return SaveBatch(*this); }

  // ----- Status and network (engine_status.cpp)
  Status GetStatus();
  model::Settings Settings();  // a copy, password masked
  void SetNetwork(std::string interface, std::string gateway, std::string kind, bool vpn);
  NetworkInfo Network();

  // ----- Metrics (engine_metrics.cpp)
  // The live figures in the Prometheus text exposition format; the lock is
  // held only while the figures are copied.
  std::string Metrics();

  // ----- Main loop steps, public so hosts and tests can drive an engine
  // that was not started (engine_loop.cpp, engine_tick.cpp).
  // Sends what is due; the earliest time something more is due, if any.
  std::optional<WallTime> Step(WallTime now);
  void HandleResult(const probe::Result& r);
  void Tick(WallTime now);

  // ----- Targets (engine_targets.cpp)
  [[nodiscard]] Expected<model::Target> AddTarget(const AddParams& p);
  [[nodiscard]] Expected<model::Target> UpdateTarget(const model::Target& t);
  int RemoveTargets(const std::vector<std::string>& ids, bool purge);
  int PauseTargets(const std::vector<std::string>& ids, bool paused);
  [[nodiscard]] Expected<void> ResetTarget(const std::string& id);
  std::vector<model::TargetState> Targets();
  [[nodiscard]] Expected<model::Target> GetTarget(const std::string& id);
  ImportResult ImportTargets(std::string_view text, const AddParams& defaults);
  std::string ExportTargets();

  // ----- Configurations and settings (engine_config.cpp)
  std::vector<model::Config> Configs();
  [[nodiscard]] Expected<model::Config> SaveConfig(model::Config c);
  [[nodiscard]] Expected<void> DeleteConfig(const std::string& id);
  [[nodiscard]] Expected<model::Settings> SetSettings(std::string_view patch);

  // ----- Alerts, summaries and settings as a whole (engine_bundle.cpp),
  // for copying an engine's data into another.
  model::Settings SettingsUnmasked();  // a copy, mail password included
  std::vector<model::Alert> AlertsUnmasked();  // copies, secrets included
  // Copies; the built-in "all" summary lists every target (TTL 0) in the
  // engine's target order.
  std::vector<model::Summary> Summaries();
  // Stores `a` validated, defaults filled (a new id when empty; an unknown
  // id is kept); its live instances start afresh. "BAD_PARAMS".
  [[nodiscard]] Expected<model::Alert> SaveAlert(model::Alert a);
  // Stores `s` (a new id when empty, else "no summary <id>" when unknown);
  // "all" only takes the name. Members of unknown targets, TTLs outside
  // 0 … 255 and duplicates are dropped. "a summary needs a name".
  [[nodiscard]] Expected<model::Summary> SaveSummary(model::Summary s);

  // ----- Alerts (engine_alerts.cpp)
  std::vector<model::Alert> Alerts();  // copies, secrets masked
  // The stored alert with this id (the last one), unmasked; NOT_FOUND.
  [[nodiscard]] Expected<model::Alert> AlertByID(const std::string& id);
  // `incoming` with masked secrets taken back from the stored alert `id`.
  model::Alert UnmaskAlertFrom(const std::string& id, const model::Alert& incoming);
  // Removes the alert and detaches it from every target. "no alert <id>".
  [[nodiscard]] Expected<void> DeleteAlert(const std::string& id);
  // Attaches (or detaches) the alert to the listed targets that exist; the
  // number of targets changed. "no alert <id>".
  [[nodiscard]] Expected<int> AttachAlert(const std::string& id, const std::vector<std::string>& targets,
                                          bool attach);
  // Every live instance, sorted by target, alert and hop.
  std::vector<AlertState> AlertStates();
  // The logged alert events after `after` (all when zero), oldest first, at
  // most the newest `limit` (0 or less, or above 5,000: 500). Does not take
  // the engine lock.
  std::vector<model::AlertEvent> AlertEvents(WallTime after, int64_t limit);

  // ----- Summaries (engine_summaries.cpp). Changes are saved before they
  // return. Errors: NOT_FOUND "no summary <id>", FORBIDDEN for the built-in.
  [[nodiscard]] Expected<void> DeleteSummary(const std::string& id);
  // Adds (when absent) or removes (when present) one member; the target is
  // not checked. Used by the "summary" action.
  [[nodiscard]] Expected<void> SummaryMember(const std::string& id, const std::string& target,
                                             int64_t ttl, bool add);
  // One row per member whose target exists, in member order, with the
  // statistics of the focus window. The lock is held only to copy what the
  // rows need; the statistics are computed without it.
  [[nodiscard]] Expected<std::vector<model::SummaryRow>> SummaryGet(const std::string& id,
                                                                    const Focus& focus);

  // ----- Alert actions (engine_actions.cpp, engine_action_types.cpp)
  // The folders log, export and report actions write into (empty: none).
  core::OutputDirs OutputDirs() const;
  // Runs action `index` of the saved alert `id` once, now, as if it fired
  // ("NOT_FOUND", "BAD_PARAMS" "the alert has no action <n>").
  [[nodiscard]] Expected<TestResult> TestAlertAction(const std::string& id, int64_t index);
  // The same for an alert that is not saved (an unnamed one is "Test alert").
  [[nodiscard]] Expected<TestResult> TestAlertDraft(int64_t index, model::Alert a);

  // ----- Comments (engine_comments.cpp)
  [[nodiscard]] Expected<std::vector<model::Comment>> Comments(const std::string& target,
                                                               WallTime from, WallTime to);
  [[nodiscard]] Expected<model::Comment> AddComment(const std::string& target, WallTime t,
                                                    std::string_view text);
  [[nodiscard]] Expected<void> RemoveComment(const std::string& id);

  // ----- Interfaces (engine_interfaces.cpp)
  [[nodiscard]] Expected<std::vector<model::Interface>> InterfacesList();

  // ----- History queries (engine_history.cpp). Each copies what it needs
  // under the lock and reads the ring and the files without it. An unknown
  // id fails with kErrNotFound, "no target <id>". Zero times are absent.
  // The hop table of the focus window.
  [[nodiscard]] Expected<model::Trace> Trace(const std::string& id, const Focus& focus);
  // `points` points (0: 600, at most 5,000) of series `ttl` (0: destination).
  [[nodiscard]] Expected<std::vector<model::Point>> Timeline(const std::string& id, int ttl,
                                                             WallTime from, int points,
                                                             WallTime to);
  // The recorded rounds of [from, to) in time order.
  [[nodiscard]] Expected<std::vector<model::Sample>> Samples(const std::string& id, WallTime from,
                                                             WallTime to);
  [[nodiscard]] Expected<std::vector<model::RouteChange>> RouteChanges(const std::string& id,
                                                                       WallTime from, WallTime to);
  // The route in use at t (zero: now); empty when no round shows one.
  [[nodiscard]] Expected<std::vector<model::Hop>> RouteAt(const std::string& id, WallTime t);

  // ----- Hop names, AS data and aliases (engine_names.cpp). Lookup and
  // ResolveHop wait for DNS without the engine lock.
  // What a typed address resolves to: BAD_ADDRESS, RESOLVE.
  [[nodiscard]] Expected<LookupResult> Lookup(const Context& ctx, std::string_view text);
  // Looks `ip` up now and keeps the answer in the name cache; BAD_PARAMS.
  [[nodiscard]] Expected<HopInfo> ResolveHop(const Context& ctx, std::string_view ip);
  // Sets (empty: removes) the alias of `ip` for `target` ("" = every
  // target); the alias is trimmed and cut to 100 characters. BAD_PARAMS,
  // NOT_FOUND.
  [[nodiscard]] Expected<void> SetAlias(const std::string& target, std::string_view ip,
                                        std::string_view alias);
  // What the name cache knows of `ip` (never waits).
  HopInfo HopInfoOf(const IpAddr& ip);

  // ----- Diagnosis (engine_diagnose.cpp). The lock is held only for the
  // snapshot and the settings; the analysis runs without it.
  // The diagnosis of the window (zero to: now; zero from: an hour before).
  // BAD_PARAMS "the time range is empty"; an unknown id NOT_FOUND.
  [[nodiscard]] Expected<model::Diagnosis> Diagnose(const DiagnoseParams& p);
  // Every target of the group diagnosed over one window, then lined up on
  // the path they share (engine_group_diagnose.cpp). BAD_PARAMS for an
  // empty group or both a summary and a list; NOT_FOUND for an unknown
  // summary or target.
  [[nodiscard]] Expected<model::GroupDiagnosis> DiagnoseGroup(const GroupDiagnoseParams& p);
  // The window [from, to) of target `id` (Unix ms, zero: defaults as above)
  // loaded for an analysis (rollups may stand in for raw rounds) or for an
  // export (samples built).
  [[nodiscard]] Expected<core::exportData> exportData(const std::string& id, int64_t from,
                                                      int64_t to, bool analysis);

  // ----- Exports (engine_export.cpp). The window of target `id` (Unix ms,
  // zero: defaults as above) as a file in `format` ("", "csv", "csv-long",
  // "csv-wide", "json", "ndjson"); lost probes are written as "9999" when
  // `lost` is exactly that, else as empty cells. BAD_PARAMS for an unknown
  // format or too many rounds for csv-wide; errors of exportData.
  [[nodiscard]] Expected<core::exportFile> Export(const std::string& id, int64_t from, int64_t to,
                                                  std::string_view format, std::string_view lost,
                                                  bool redact);

  // ----- Connection report (engine_report.cpp). The report of the window as
  // HTML or Markdown, or the csv-long / ndjson export. BAD_PARAMS "unknown
  // report format ..." (checked before anything is loaded); errors of
  // exportData.
  [[nodiscard]] Expected<core::exportFile> Report(const ReportParams& p);
  // The report of several targets, each in full after their group
  // diagnosis. BAD_PARAMS for fewer than two targets or another format.
  [[nodiscard]] Expected<core::exportFile> GroupReport(const GroupReportParams& p);

 private:
  friend class EngineTestPeer;
  struct ResolveJob {
    std::string id;
    ParsedAddress addr;
  };
  // Counters of the main loop and the saves, for tests and diagnostics.
  struct LoopStats {
    uint64_t passes = 0;
    uint64_t steps = 0;
    uint64_t results = 0;
    uint64_t maxResultsInPass = 0;
    uint64_t stateWrites = 0;  // saves that wrote the state file
    uint64_t sendingSteps = 0;  // steps whose batch held probes
  };

  explicit Engine(Options opt);

  // engine.cpp
  void loadState();
  void markDirty() { ++changeSeq_; }
  void poke();
  void emit(std::string_view name, const std::string& payload);
  // The engine's target order: the state's list order, then any target
  // missing from it by ascending id. Cached; the reference stays valid
  // until the set of targets or their order changes.
  const std::vector<targetRT*>& sortedTargets();
  // Call whenever a target is added or removed or the state's list of
  // targets is replaced or reordered.
  void targetsChangedLocked() { orderStale_ = true; }
  void shutdownLocked(std::unique_lock<std::mutex>& lock, WallTime now);
  // Every target's finished rollups and comments, one sync of their files
  // (per file system, as the sync pass does), then close.
  void closeTargetsLocked(WallTime now);

  // engine_loop.cpp
  void loop();
  void syncer();
  void closeProber();
  // Waits up to `d` for results, answers (read here when the prober handed
  // their reading over) or a wake-up, and appends the results waiting, a
  // bounded batch, to `out`; returns how many. Before `paced` only a
  // wake-up ends the wait: results that arrive meanwhile wait for it.
  size_t waitForWork(std::chrono::steady_clock::duration d, std::chrono::steady_clock::time_point paced,
                     std::vector<probe::Result>& out);
  // Sleeps in poll until `until`, a wake-up on purpose or the loop's end;
  // with `answers`, also until results are queued or answers wait on the
  // sockets the loop reads. Says what ended it.
  enum class woke { kTime, kOnPurpose, kResults, kAnswers };
  woke sleepUntil(std::chrono::steady_clock::time_point until, bool answers);
  // Takes the wake-up on purpose, if one is pending.
  bool takeWake();
  void handleResults(std::span<const probe::Result> rs);

  // engine_sched.cpp
  schedHooks makeSchedHooks();
  recordHooks makeRecordHooks();
  void trackTargetsLocked();

  // engine_persist.cpp
  void persist(WallTime now);
  // Writes the state file at shutdown, even when nothing changed.
  void saveLocked(std::unique_lock<std::mutex>& lock);
  // Returns once a save that began after the latest change has finished,
  // writing the file itself when no save is under way. Called without the
  // lock; it releases the lock for the file write.
  void commitState();
  void commitStateLocked(std::unique_lock<std::mutex>& lock);
  // commitState unless this thread holds a SaveBatch of this engine.
  void commitUnlessBatched();
  // One save: the state encoded under the lock, written without it.
  void writeStateLocked(std::unique_lock<std::mutex>& lock);
  // Saves the state as a public operation returns: declared before its
  // lock, it runs after the lock is released.
  struct saveOnReturn {
    Engine& e;
    ~saveOnReturn() { e.commitUnlessBatched(); }
  };
  // Expiry of every target's files and of folders no target owns; route
  // changes older than the rollups are dropped too. Takes the lock itself.
  void retention(WallTime now);

  // engine_store.cpp: the history of each target.
  // The folder of t's store; empty for a memory-only one.
  std::string storeDirFor(const model::Target& t) const;
  // Opens rt's store (and ring) as rt.t asks; a store on disk loads the
  // routes, changes and comments and rebuilds the rest (recoverTargetLocked).
  Expected<void> openStoreLocked(targetRT& rt, WallTime now);
  // After a change of Keep: the store of the new kind, the ring resized.
  Expected<void> reopenStoreLocked(targetRT& rt, WallTime now);
  // Rebuilds ring, rollups and destination tracking from the raw files,
  // setting aside rounds stamped after now.
  void recoverTargetLocked(targetRT& rt, WallTime now);
  // One replay of the raw rounds into ring, rollups and tracking. With a
  // limit, also reports whether a round stamped after it exists.
  bool replayLocked(targetRT& rt, WallTime now, int64_t futureLimitMs);
  // A recorded round: ring, day file, rollups.
  void keepRoundLocked(targetRT& rt, const csample& cs);
  // The clock went back behind recorded rounds (see recordHooks::rewind).
  bool rewindLocked(targetRT& rt, WallTime now);
  void recoverAfterRewindLocked(targetRT& rt, WallTime now);
  // Writes the rollup buckets that ended at least 10 s before now.
  void flushAggLocked(targetRT& rt, WallTime now);
  // Writes the finished buckets and changed comments to the store.
  void settleStoreLocked(targetRT& rt, WallTime now);
  // settleStoreLocked, sync, close.
  void closeStoreLocked(targetRT& rt, WallTime now);
  // The destination over the ring's rounds of the last 10 minutes (or of
  // `window`), read where the ring holds them.
  static model::Hop destStatsLocked(const targetRT& rt, WallTime now);
  static model::Hop destStatsLocked(const targetRT& rt, WallTime now, std::chrono::milliseconds window);
  // Of the same 10 minutes only Count, Lost, PL, Avg and Cur, from the
  // ring's running totals: what ticks and state words need, without a walk
  // over the rounds.
  static model::Hop destBriefLocked(const targetRT& rt, WallTime now);

  // engine_history.cpp
  // A copy of target `id` for the window [fromMs, toMs); NOT_FOUND.
  Expected<tsnap> snapshot(const std::string& id, int64_t fromMs, int64_t toMs);
  tsnap snapshotLocked(const targetRT& rt, int64_t fromMs, int64_t toMs, WallTime now);
  // Names, AS data, aliases (and the destination's label) on hops, in
  // place. Takes only the name cache's lock.
  void decorate(const tsnap& snap, std::vector<model::Hop>& hops);
  // The report data of the loaded window `d`, which must outlive it.
  [[nodiscard]] Expected<reportData> reportOf(const core::exportData& d, std::string_view profile,
                                              bool redact, const std::string& notes);
  // The diagnosis input of a loaded window (settings and network read
  // under the lock); the window must outlive the input.
  diagInput diagnosisInput(const core::exportData& data, std::string_view profile);
  // The name cache's names and AS data of `ip` as the diagnosis and the
  // exports read them (never waits).
  diagHopInfo diagInfoOf(const IpAddr& ip);
  // The global hop aliases overlaid with the target's own (engine_summaries.cpp).
  std::map<std::string, std::string> aliasesLocked(const std::string& target) const;

  // engine_targets.cpp
  Expected<std::unique_ptr<targetRT>> newTargetRT(model::Target t);
  void assignPhase(targetRT& rt);
  void pickConfigLocked(targetRT& rt);
  void replaceTargetLocked(const model::Target& t);
  Expected<targetRT*> targetLocked(const std::string& id);
  model::TargetState targetStateLocked(const targetRT& rt, WallTime now);
  Expected<model::Target> addTargetLocked(const AddParams& p, WallTime now);
  void dropProbesLocked(targetRT& rt);

  // engine_names.cpp
  // Asks the name cache for every present address of `r` and its
  // destination; O(1) per address, called under the engine lock.
  void lookupRoute(const route& r);

  // engine_alerts.cpp
  alertEnv makeAlertEnv();
  // Fills defaults of every loaded alert and disables those that fail.
  void validateLoadedAlertsLocked();
  void logAlertEvent(model::AlertEvent ev);
  // The due actions, taken out under the lock; runAlertActions without it.
  std::vector<pendingAction> takeAlertActionsLocked() { return al_.takePending(); }
  void runAlertActions(std::vector<pendingAction> list);
  // A target is dropped or reset: its instances go.
  void forgetAlertInstancesLocked(const targetRT& rt, std::string_view why);

  // engine_actions.cpp: the runner. Each queued action runs as a task of
  // its own with a time limit and reports its outcome as an alert event.
  void runActions(std::vector<pendingAction> list);
  // Cancels running actions, drops waiting ones and waits for the running.
  void stopActions();
  Expected<std::string> runAction(const Context& ctx, const pendingAction& p);
  void reportAction(const Expected<std::string>& result, const pendingAction& p);
  Expected<TestResult> testAlert(int64_t index, const model::Alert& a);
  // FORBIDDEN with the reason when launch actions may not run.
  Expected<void> launchAllowed();

  // engine_action_types.cpp: one function per action type.
  Expected<std::string> soundAction(const pendingAction& p);
  Expected<std::string> notifyAction(const pendingAction& p);
  Expected<std::string> commentAction(const pendingAction& p);
  Expected<std::string> logAction(const pendingAction& p);
  Expected<std::string> routeAction(const pendingAction& p);
  Expected<std::string> summaryAction(const pendingAction& p);
  Expected<std::string> fileAction(const pendingAction& p);  // export and report
  Expected<std::string> launchAction(const Context& ctx, const pendingAction& p);
  Expected<std::string> webhookAction(const Context& ctx, const pendingAction& p);
  // `test`: one attempt, "[Test] " before the subject, no HTML part for a
  // plain template.
  Expected<std::string> emailAction(const Context& ctx, const pendingAction& p, bool test);

  // engine_resolve.cpp
  std::vector<ResolveJob> resolveDue(WallTime now);
  void startResolution(std::vector<ResolveJob> jobs);
  void applyResolution(const ResolveJob& job, const Expected<std::vector<IpAddr>>& result);

  // Immutable after New.
  Options opt_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Resolver> resolver_;
  WallTime started_;
  // The name cache (its own lock, ordered after mu_); created in the
  // constructor, its workers start with the loop.
  std::unique_ptr<nameCache> names_;

  std::mutex mu_;  // the engine lock; guards everything below unless noted
  Persisted st_;
  bool stateWritable_ = true;  // false: a state file we could not read is kept as it is
  std::string stateErr_;       // why changes are not on disk; empty after a good save
  std::map<std::string, std::unique_ptr<targetRT>> targets_;
  std::vector<targetRT*> order_;  // sortedTargets' cache, rebuilt when stale
  bool orderStale_ = true;
  NetworkInfo network_;
  std::unique_ptr<probe::Prober> prober_;
  probe::Caps proberCaps_;
  std::string proberErr_;
  std::shared_ptr<probe::ResultQueue> results_;
  // The alert event log: made by New, never null afterwards; closed with
  // the engine. It has its own lock (taken after this one).
  std::unique_ptr<eventLog> events_;
  bool running_ = false;
  bool startedOnce_ = false;
  bool background_ = false;
  // Group commit of the state file: every change takes the next number; a
  // save covers the changes up to the number it saw when it began.
  uint64_t changeSeq_ = 0;
  uint64_t savedSeq_ = 0;  // covered by the last finished save (even a failed one)
  bool saving_ = false;    // a save is writing the file without the lock
  std::condition_variable saveCv_;  // a save finished
  WallTime lastSync_, lastRetain_, lastTick_;
  bool ticked_ = false;
  LoopStats loopStats_;
  alertEngine al_{makeAlertEnv()};
  roundRecorder recorder_{makeRecordHooks()};
  scheduler sched_{makeSchedHooks()};

  // Wake-ups of the loop: on purpose (poke: wakePending_ set, then wake_),
  // and from the result queue when the loop is about to sleep with nothing
  // queued. Taken without mu_. wake_ is made by Start, before the loop.
  std::atomic<bool> wakePending_{false};
  WakeFd wake_;
  // The prober's answer descriptor when it handed the reading over, else
  // -1: read by the loop. Set by Start, cleared by closeProber, both with
  // no loop running beside them.
  int answerFd_ = -1;

  // emitMu_ serialises Emit; taken with mu_ held, never the other way round.
  std::mutex emitMu_;

  // Done signal of the loop's shutdown; guarded by doneMu_.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  // Background jobs reach the engine only through the gate: destruction
  // closes it (waiting for a job that is applying its result), so a job
  // that runs late, or is never run, finds no engine.
  struct JobGate {
    std::mutex mu;
    Engine* engine = nullptr;  // guarded by mu
  };
  std::shared_ptr<JobGate> gate_;
  Context jobsCtx_;  // cancelled on destruction to cut lookups short

  // The action runner, made on first use; guarded by actionsMu_ (taken
  // without mu_). Stopped before the engine's members go.
  std::mutex actionsMu_;
  std::shared_ptr<actionTasks> actions_;

  Context loopCtx_;
  std::thread loopThread_;
  std::thread syncThread_;
};

}  // namespace tarnd::core
