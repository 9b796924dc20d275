// Name resolution of targets given by host name: due checks at every tick,
// lookups in background jobs, and the result applied under the lock.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/resolve/resolve_target.h"
#include "core/targets/comments.h"

namespace tarnd::core {
namespace {

constexpr auto kRetryUnresolved = std::chrono::seconds(30);
constexpr auto kRecheck = std::chrono::minutes(5);

}  // namespace

std::vector<Engine::ResolveJob> Engine::resolveDue(WallTime now) {
  std::vector<ResolveJob> jobs;
  for (auto& [id, rt] : targets_) {
    if (rt->t.Paused || rt->resolving || rt->parsed.IP.valid()) continue;
    bool due = (!rt->dst.valid() && now >= rt->resolveAt) ||
               (rt->t.FollowIP && rt->dst.valid() && now >= rt->followAt);
    if (!due) continue;
    rt->resolving = true;
    jobs.push_back(ResolveJob{id, rt->parsed});
  }
  return jobs;
}

void Engine::startResolution(std::vector<ResolveJob> jobs) {
  for (ResolveJob& job : jobs) {
    opt_.Async([gate = gate_, resolver = resolver_, ctx = jobsCtx_, job = std::move(job)] {
      Expected<std::vector<IpAddr>> r = resolveTarget(ctx, *resolver, job.addr);
      std::lock_guard lock(gate->mu);
      if (gate->engine != nullptr) gate->engine->applyResolution(job, r);
    });
  }
}

void Engine::applyResolution(const ResolveJob& job, const Expected<std::vector<IpAddr>>& result) {
  std::lock_guard lock(mu_);
  auto it = targets_.find(job.id);
  if (it == targets_.end()) return;
  targetRT& rt = *it->second;
  rt.resolving = false;
  // The user changed the address while the lookup ran: its answer is about
  // a name the target no longer has. The next tick looks up the new one.
  if (job.addr.Host != rt.parsed.Host || job.addr.Family != rt.parsed.Family) return;
  WallTime now = clock_->Now();
  const model::Target before = rt.t;
  if (!result) {
    rt.t.ResolveError = result.error().message();
    rt.resolveAt = now + (rt.dst.valid() ? std::chrono::nanoseconds(kRecheck)
                                         : std::chrono::nanoseconds(kRetryUnresolved));
    rt.followAt = now + kRecheck;
  } else {
    const std::vector<IpAddr>& addrs = *result;
    rt.t.ResolveError.clear();
    rt.addrs = addrs;
    rt.followAt = now + kRecheck;
    if (!rt.dst.valid()) {
      rt.dst = addrs.front();
      rt.t.ResolvedIP = rt.dst.ToString();
      poke();
    } else if (std::find(addrs.begin(), addrs.end(), rt.dst) == addrs.end()) {
      if (!rt.t.FollowIP) return;  // keeps tracing its address; only the runtime copy changes
      IpAddr old = rt.dst;
      rt.dst = addrs.front();
      rt.t.ResolvedIP = rt.dst.ToString();
      rt.destTTL = 0;
      rt.lastRoute = 0;
      dropProbesLocked(rt);
      AddCommentTo(rt.comments, rt.t.ID, now,
                   fmt::format("IP address changed: {} → {}", old.ToString(), rt.dst.ToString()),
                   true);
      rt.commentsDirty = true;
      poke();
    }
  }
  // A follow check that confirms what is known changes nothing on disk.
  if (rt.t == before) return;
  replaceTargetLocked(rt.t);
  markDirty();
}

}  // namespace tarnd::core
