#include "engine/service_run.h"

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "base/signal_watcher.h"
#include "engine/logger.h"
#include "engine/run.h"
#include "rpc/server.h"
#include "svc/app_track.h"

namespace tarnd::engine {
namespace {

// Wall-clock time, not a steady clock, because `missing_since` is on the same scale and is printed
// as a date.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RFC 3339 in local time with the UTC offset: 2026-03-01T14:05:09+01:00.
std::string LocalRfc3339(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC become minutes: 19800 gives 330 and prints "+05:30".
  long off = tm.tm_gmtoff / 60;
  if (off == 0) return fmt::format("{}Z", buf);
  char sign = off < 0 ? '-' : '+';
  // The sign is already saved; without this, both the quotient and the remainder of a negative
  // offset would be negative. -12600 s gives -210, then 210, printed as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 60, off % 60);
}

}  // namespace

Expected<void> RunUntilSignal(const std::function<Expected<void>(const Context&)>& body) {
  Context ctx = Context::Background().WithCancel();
  // Installed before `body` starts, so a signal during start-up cancels the context too.
  SignalWatcher watcher({SIGINT, SIGTERM, SIGHUP}, [ctx](int) { ctx.Cancel(); });
  auto result = body(ctx);
  watcher.Stop();
  return result;
}

AppReports MakeAppReports(const std::string& record_path, const std::string& token_path,
                          std::function<void(std::string_view)> log) {
  // Shared by both closures, since they outlive this call. It stays null until the hook runs, and
  // `connected` answers false until then.
  auto slot = std::make_shared<std::atomic<rpc::Server*>>(nullptr);
  AppReports r;
  r.hook = [slot, record_path, token_path, log](rpc::Server& server) {
    // The raw pointer stays valid because Serve keeps its server until the process ends.
    slot->store(&server);
    server.Handle("service.app", [record_path, token_path, log](const Context&, rpc::Conn&,
                                                                std::string_view params)
                                     -> rpc::Result {
      // Malformed text yields a discarded value instead of an exception; it is not an object, so
      // the next check rejects it.
      auto j = nlohmann::json::parse(params, nullptr, /*allow_exceptions=*/false);
      auto bad = [](std::string_view why) {
        return rpc::Fail(rpc::Errorf(rpc::kCodeBadParams, "service.app: {}", why));
      };
      if (!j.is_object()) return bad("params must be an object");
      std::string path, proxy;
      for (auto [key, out] : {std::pair{"path", &path}, std::pair{"proxyState", &proxy}}) {
        auto it = j.find(key);
        // A missing or null field leaves its string empty and is not an error.
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return bad(fmt::format("\"{}\" must be a string", key));
        *out = it->get<std::string>();
      }
      svc::AppTracker tracker(record_path, {&svc::RealFs(), svc::LookupUser, token_path});
      // A failure to note the app is just logged; the client still receives true.
      if (auto noted = tracker.NoteApp(path, proxy); !noted)
        log(fmt::format("app check: {}", noted.error().message()));
      return nlohmann::ordered_json(true);
    });
  };
  r.connected = [slot] {
    rpc::Server* s = slot->load();
    return s != nullptr && s->Clients() > 0;
  };
  return r;
}

void WatchApp(const Context& ctx, std::chrono::nanoseconds first, std::chrono::nanoseconds every,
              const std::function<bool()>& check, const std::function<void()>& on_retire) {
  std::chrono::nanoseconds wait = first;
  // WaitFor returns true once the context is cancelled, which ends the loop without a further
  // check. The first wait lasts `first`, later ones `every`, and `on_retire` runs at most once.
  while (!ctx.WaitFor(wait)) {
    if (check()) {
      on_retire();
      return;
    }
    wait = every;
  }
}

int ServiceRun(const App& app, svc::Installation& inst, std::ostream& err) {
  auto logger = std::make_shared<Logger>(&err);
  const svc::ServicePaths& paths = inst.paths();
  auto warning = inst.PrepareDataDir();
  if (!warning) {
    logger->Print(fmt::format("data folder {} cannot be secured, not starting: {}", paths.data,
                              warning.error().message()));
    return kExitFailure;
  }
  if (!warning->empty()) logger->Print(fmt::format("warning: {}", *warning));
  if (auto sock = inst.PrepareSocketDir(); !sock) {
    logger->Print(fmt::format("socket folder {} cannot be secured, not starting: {}",
                              std::filesystem::path(paths.socket).parent_path().string(),
                              sock.error().message()));
    return kExitFailure;
  }
  if (inst.is_admin()) {
    // The service manager appends our output to the log; it only needs to exist safely.
    if (auto log = inst.SecureLog(); !log)
      logger->Print(fmt::format("open the service log {}: {}", paths.log, log.error().message()));
  }

  auto log = [logger](std::string_view line) { logger->Print(line); };
  AppReports reports = MakeAppReports(paths.app_record, paths.token, log);
  auto retire = std::make_shared<std::atomic<bool>>(false);

  auto ran = RunUntilSignal([&](const Context& parent) -> Expected<void> {
    Context ctx = parent.WithCancel();
    svc::AppTracker tracker(paths.app_record, {&svc::RealFs(), svc::LookupUser, paths.token});
    std::thread watcher([&, ctx] {
      WatchApp(
          ctx, kFirstAppCheck, kAppCheckEvery,
          [&] {
            auto c = tracker.CheckApp(NowMs(), reports.connected());
            if (c.err) log(fmt::format("app check: {}", c.err->message()));
            if (c.retire && c.record) {
              log(fmt::format(
                  "the app {} has been missing since {}: removing the service and undoing its "
                  "changes",
                  c.record->place.path, LocalRfc3339(c.record->missing_since)));
            }
            return c.retire;
          },
          [&] {
            retire->store(true);
            ctx.Cancel();
          });
    });
    int code = Serve(logger, Mode::kService, ctx, reports.hook, app);
    ctx.Cancel();
    watcher.join();
    if (code != 0) return Fail("engine stopped with an error");
    return {};
  });
  if (!ran) {
    logger->Print(fmt::format("service: {}", ran.error().message()));
    return kExitFailure;
  }
  if (!retire->load()) return kExitOK;
  logger->Print(fmt::format("removing the service; its settings stay in {}", paths.data));
  if (auto r = inst.Retire(); !r) {
    logger->Print(fmt::format("remove the service: {}", r.error().message()));
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace tarnd::engine
