/*
 * Tests the alert state machine, quiet hours and timers with fixed times instead of a real clock.
 * Harness wires an engine to one target, one possible parent and a list of logged event states; a
 * test steps it through chosen moments and compares events and queued actions. Steps within a test
 * build on each other, so their order matters. The quiet-hours table and the next-firing test call
 * the functions directly, with zones whose clocks change.
 */
#include <gtest/gtest.h>

#include "core/alerts/alert_engine.h"
#include "core/alerts/quiet.h"

namespace tarnd::core {
namespace {

using namespace std::chrono_literals;
using model::Action;
using model::Alert;

const WallTime kT0 = WallTime(std::chrono::seconds(1'765'000'000));  // a UTC noon

// The callbacks capture this, so a Harness must stay where it was built and not be copied or
// moved.
struct Harness {
  explicit Harness(Zone zone = Zone::Utc()) {
    alertEnv env;
    env.logEvent = [this](model::AlertEvent ev) { events.push_back(ev.State); };
    // Knows the parent only; any other ID gives null, which the engine takes as no parent to wait
    // for.
    env.target = [this](const std::string& id) -> const targetRT* {
      return id == parent.t.ID ? &parent : nullptr;
    };
    env.zone = zone;
    al = std::make_unique<alertEngine>(env);
    rt.t.ID = "t1";
    rt.t.Address = "192.0.2.1";
    parent.t.ID = "t0";
    parent.t.Label = "gateway";
  }
  // Creates the instance if it is absent, so even a check through inst() adds one. Changing a.ID
  // or rt.t.ID selects another instance.
  alertInst& inst() { return al->instance({a.ID, rt.t.ID, ""}); }
  void step(bool holds, WallTime now) { al->transition(rt, a, inst(), holds, now); }
  // The actions queued since the last call, as "index:when".
  std::vector<std::string> ran() {
    std::vector<std::string> out;
    for (const pendingAction& p : al->takePending()) out.push_back(std::to_string(p.index) + ":" + p.when);
    return out;
  }
  // Empties the list, so each check sees only the events since the previous one.
  std::vector<std::string> takeEvents() { return std::exchange(events, {}); }

  Alert a{.ID = "a1", .Name = "x", .Enabled = true, .Condition = "mos"};
  targetRT rt, parent;
  std::vector<std::string> events;
  std::unique_ptr<alertEngine> al;
};

using V = std::vector<std::string>;

// Runs one alert through ten steps at the edges of both waits. The dip at 60 resets the trigger
// wait, so firing comes at 100 + 60 = 160. The return at 270 resets the clear wait, so clearing
// comes at 280 + 120 = 400 and not at 170 + 120 = 290.
TEST(AlertStateMachine, TriggerAndClearBoundaries) {
  struct Step {
    int at;  // seconds after kT0
    bool holds;
    bool firing;
    V events;
    V actions;
  };
  Harness h;
  h.a.TriggerSec = 60;
  h.a.ClearSec = 120;
  h.a.Actions = std::vector<Action>{{.Type = "log", .When = "start"},
                                    {.Type = "log", .When = "end"},
                                    {.Type = "log", .When = "each-not-firing"}};
  // Index 2 is due on the steps that end without firing, which also shows that pending counts as
  // not firing and clearing as firing.
  const Step steps[] = {
      {0, true, false, {}, {"2:each-not-firing"}},     // pending
      {59, true, false, {}, {"2:each-not-firing"}},    // 59 s < 60 s
      {60, false, false, {}, {"2:each-not-firing"}},   // stopped just before: no firing
      {100, true, false, {}, {"2:each-not-firing"}},   // the count restarts
      {160, true, true, {"firing"}, {"0:start"}},      // held exactly 60 s
      {170, false, true, {}, {}},                       // clearing
      {270, true, true, {}, {}},                        // back within 120 s: no event
      {280, false, true, {}, {}},
      {399, false, true, {}, {}},                       // 119 s
      {400, false, false, {"cleared"}, {"1:end", "2:each-not-firing"}},
  };
  for (const Step& s : steps) {
    h.step(s.holds, kT0 + std::chrono::seconds(s.at));
    EXPECT_EQ(h.inst().firing, s.firing) << s.at;
    EXPECT_EQ(h.takeEvents(), s.events) << s.at;
    EXPECT_EQ(h.ran(), s.actions) << s.at;
  }
}

TEST(AlertStateMachine, SuppressedWhileTheParentIsUnreachable) {
  Harness h;
  h.a.DependsOn = "t0";
  h.step(true, kT0);
  EXPECT_EQ(h.takeEvents(), V{"firing"});
  // The parent stops answering after having answered.
  h.parent.sched.track.lastDstAnswer = kT0 - 10s;
  // Two losses are the fewest that count as unreachable, and the answer time set above is needed
  // as well.
  h.parent.sched.track.lastDstLost = 2;
  h.step(true, kT0 + 5s);
  h.step(false, kT0 + 10s);
  EXPECT_EQ(h.takeEvents(), V{"suppressed"});  // once
  EXPECT_TRUE(h.inst().suppressed);
  // The condition was already false at 10 s, but suppression returns before the clearing code, so
  // the alert is still firing.
  EXPECT_TRUE(h.inst().firing);
  // A paused parent does not suppress; neither does an alert on the parent itself.
  h.parent.t.Paused = true;
  // The parent still looks unreachable, and only its pause lifts the suppression. The false
  // condition then clears the alert on this same step.
  h.step(false, kT0 + 15s);
  EXPECT_FALSE(h.inst().suppressed);
  EXPECT_EQ(h.takeEvents(), V{"cleared"});
  h.parent.t.Paused = false;
  // The target now has the ID it depends on. The parent is unpaused and still counts as lost, so
  // it is the check for an alert on its own parent that lets this one fire.
  h.rt.t.ID = "t0";
  h.a.DependsOn = "t0";
  h.al->transition(h.rt, h.a, h.al->instance({"a1", "t0", ""}), true, kT0 + 20s);
  EXPECT_EQ(h.takeEvents(), V{"firing"});
}

TEST(AlertStateMachine, EveryMinPacesRepeatedActions) {
  Harness h;
  h.a.Actions = std::vector<Action>{{.Type = "webhook", .When = "each-firing", .EveryMin = 10}};
  int runs = 0;
  // The action is due on all 51 steps, and pacing lets through those at 0, 600 and 1200 seconds;
  // the next would be at 1800, after the loop ends at 1500.
  for (int s = 0; s <= 25 * 60; s += 30) {
    h.step(true, kT0 + std::chrono::seconds(s));
    runs += static_cast<int>(h.ran().size());
  }
  EXPECT_EQ(runs, 3);  // at 0, 10 and 20 minutes
  // A clock that went back does not block the action.
  h.step(true, kT0 - 1h);
  // The last run is recorded at 20 minutes after kT0, which is later than the new now, so the
  // interval is not applied.
  EXPECT_EQ(h.ran().size(), 1u);
}

TEST(QuietHours, Table) {
  const Zone berlin = *Zone::Named("Europe/Berlin");
  const Zone sydney = *Zone::Named("Australia/Sydney");
  // Builds a moment from local clock time. The autumn cases need FromLocal to pick the earlier of
  // two equal local times: an hour after the first 02:30 in Berlin is the second 02:30, and
  // another hour later it is 03:30.
  auto at = [](const Zone& z, int y, int mo, int d, int h, int mi) {
    using namespace std::chrono;
    return z.FromLocal(local_days(year(y) / mo / d) + hours(h) + minutes(mi));
  };
  struct Case {
    const char* quiet;
    WallTime now;
    const Zone* zone;
    bool want;
  };
  const Zone utc = Zone::Utc();
  const Case cases[] = {
      {"22:00-07:00", at(utc, 2026, 1, 5, 23, 0), &utc, true},
      {"22:00-07:00", at(utc, 2026, 1, 5, 6, 59), &utc, true},
      {"22:00-07:00", at(utc, 2026, 1, 5, 7, 0), &utc, false},
      {"22:00-07:00", at(utc, 2026, 1, 5, 21, 59), &utc, false},
      {" 09:00 - 17:30 ", at(utc, 2026, 1, 5, 17, 29), &utc, true},
      {"09:00-17:30", at(utc, 2026, 1, 5, 17, 30), &utc, false},
      {"08:00-08:00", at(utc, 2026, 1, 5, 8, 0), &utc, false},  // equal times: never
      {"", at(utc, 2026, 1, 5, 8, 0), &utc, false},
      {"nonsense", at(utc, 2026, 1, 5, 8, 0), &utc, false},
      // Spring forward in Berlin (29 March 2026, 02:00 -> 03:00): 01:30 to
      // 03:30 local is one real hour, and the local clock decides.
      {"01:00-03:15", at(berlin, 2026, 3, 29, 3, 10), &berlin, true},
      {"01:00-03:15", at(berlin, 2026, 3, 29, 3, 15), &berlin, false},
      {"02:00-02:59", at(berlin, 2026, 3, 29, 1, 59) + 1min, &berlin, false},  // the hour is skipped
      // Fall back in Berlin (25 October 2026, 03:00 -> 02:00): both 02:30s are quiet.
      {"02:00-03:00", at(berlin, 2026, 10, 25, 2, 30), &berlin, true},
      {"02:00-03:00", at(berlin, 2026, 10, 25, 2, 30) + 1h, &berlin, true},
      {"02:00-03:00", at(berlin, 2026, 10, 25, 2, 30) + 2h, &berlin, false},
      // Sydney: spring forward 4 October 2026, fall back 5 April 2026.
      {"22:00-07:00", at(sydney, 2026, 10, 4, 6, 59), &sydney, true},
      {"22:00-07:00", at(sydney, 2026, 10, 4, 7, 0), &sydney, false},
      {"02:00-03:00", at(sydney, 2026, 4, 5, 2, 10) + 1h, &sydney, true},
      {"22:00-07:00", at(utc, 2026, 1, 5, 23, 0), &sydney, false},  // 10:00 in Sydney
  };
  // Each case stands alone, since inQuiet keeps no state between calls.
  for (const Case& c : cases) {
    EXPECT_EQ(inQuiet(c.quiet, c.now, *c.zone), c.want)
        << c.quiet << " at " << c.now.time_since_epoch().count() << " in " << c.zone->name();
  }
}

// Follows the marks that queue keeps for held actions over a night. The log action at index 2
// shows when a start happened even though the e-mail at index 0 was held.
TEST(QuietHours, HeldStartAndEnd) {
  // Quiet 22:00-07:00 UTC; a start and an end e-mail, a log that always runs.
  auto clock = [](int h, int m) { return WallTime(std::chrono::seconds(1'767'225'600)) + std::chrono::hours(h) + std::chrono::minutes(m); };  // 2026-01-01
  struct Step {
    // Counted from midnight of the first day and free to run past it: hour 24 + 7, or hour 7 with
    // 24 * 60 minutes, is 07:00 on the second day.
    int h, m;
    bool holds;
    V actions;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The last case covers a resumed alert: its end is held at 23:00, and firing again at 01:00
  // drops that end and does not hold the new start, so 07:00 brings no e-mail at all.
  const Case cases[] = {
      {"start held, sent once when quiet ends",
       {{23, 0, true, {"2:start"}}, {23, 30, true, {}}, {7, 0 + 24 * 60, true, {"0:start"}},
        {7, 1 + 24 * 60, true, {}}, {8, 24 * 60, false, {"1:end"}}}},
      {"whole episode in quiet: neither start nor end",
       {{23, 0, true, {"2:start"}}, {24 + 1, 0, false, {}}, {24 + 7, 0, false, {}},
        {24 + 8, 0, true, {"0:start", "2:start"}}}},
      {"start told, end held until quiet ends",
       {{21, 0, true, {"0:start", "2:start"}}, {23, 0, false, {}}, {24 + 6, 59, false, {}},
        {24 + 7, 0, false, {"1:end"}}, {24 + 7, 5, false, {}}}},
      {"held end dropped when it fires again",
       {{21, 0, true, {"0:start", "2:start"}}, {23, 0, false, {}}, {24 + 1, 0, true, {"2:start"}},
        {24 + 7, 0, true, {}}}},
  };
  for (const Case& c : cases) {
    // A new engine for each case, so held marks and a told start do not leak into the next one.
    Harness h;
    h.a.Quiet = "22:00-07:00";
    h.a.Actions = std::vector<Action>{{.Type = "email", .When = "start", .To = "x@example.net"},
                                      {.Type = "email", .When = "end", .To = "x@example.net"},
                                      {.Type = "log", .When = "start", .File = "f"}};
    for (const Step& s : c.steps) {
      h.step(s.holds, clock(s.h, s.m));
      EXPECT_EQ(h.ran(), s.actions) << c.name << " at " << s.h << ":" << s.m;
    }
  }
}

TEST(Timers, NextFiring) {
  const Zone berlin = *Zone::Named("Europe/Berlin");
  auto at = [&](int mo, int d, int h, int mi) {
    using namespace std::chrono;
    return berlin.FromLocal(local_days(year(2026) / mo / d) + hours(h) + minutes(mi));
  };
  // Daily at 09:00 local time, across both changes.
  WallTime t = at(3, 27, 10, 0);
  // Each result becomes the next now, so a firing exactly at now has to lead to the following day.
  // From 28 to 29 March only 23 hours pass; stepping by 24 would give 10:00.
  for (int day : {28, 29, 30}) {
    t = timerNext("09:00", 86'400, t, berlin);
    EXPECT_EQ(t, at(3, day, 9, 0)) << day;
  }
  // A period of 0 means a day. The clock goes back on 25 October, so this step covers 25 real
  // hours and still lands on 09:00.
  EXPECT_EQ(timerNext("09:00", 0, at(10, 24, 9, 0), berlin), at(10, 25, 9, 0));
  EXPECT_EQ(timerNext("09:00", 86'400, at(10, 25, 9, 0), berlin), at(10, 26, 9, 0));
  // Every 90 minutes from 09:00 today; before the start: the start itself.
  EXPECT_EQ(timerNext("09:00", 5400, at(6, 1, 12, 0), berlin), at(6, 1, 13, 30));
  // The start is still ahead, so it is returned as it is, without adding a period.
  EXPECT_EQ(timerNext("09:00", 5400, at(6, 1, 8, 0), berlin), at(6, 1, 9, 0));
  // An RFC 3339 start steps by the period from that instant.
  const WallTime base = WallTime(std::chrono::seconds(1'767'225'600));
  // One whole hour has passed after 90 minutes, so the next firing is the second hour after the
  // start.
  EXPECT_EQ(timerNext("2026-01-01T00:00:00Z", 3600, base + 90min, berlin), base + 2h);
  // An empty start counts from now, which gives now plus one period.
  EXPECT_EQ(timerNext("", 60, base, berlin), base + 60s);
}

TEST(Timers, FireOnTickAndNeverStayFiring) {
  Harness h;
  h.a.Condition = "timer";
  h.a.Seconds = 60;
  h.a.Actions = std::vector<Action>{{.Type = "log", .When = "start", .File = "f"}};
  h.rt.t.Alerts = {"a1"};
  // A copy, so it has to be made after the alert is filled in; onTick takes its settings from this
  // list and finds them by the ID in rt.t.Alerts.
  const std::vector<Alert> alerts{h.a};
  h.al->onTick(h.rt, alerts, kT0);  // creates, no firing
  h.al->onTick(h.rt, alerts, kT0 + 59s);
  EXPECT_EQ(h.ran().size(), 0u);
  // The first tick set the due time to kT0 + 60 s, and a tick exactly then fires.
  h.al->onTick(h.rt, alerts, kT0 + 60s);
  EXPECT_EQ(h.ran(), V{"0:start"});
  EXPECT_EQ(h.takeEvents(), V{"firing"});
  EXPECT_FALSE(h.inst().firing);
  // For a timer this counter goes up by one at each due time.
  EXPECT_EQ(h.inst().failed, 1);
}

TEST(AlertStateMachine, DroppingAFiringInstanceLogsCleared) {
  Harness h;
  h.step(true, kT0);
  h.takeEvents();
  // No target lookup is given, so the event falls back to the ID in the instance key and is still
  // logged.
  h.al->dropAlert(h.a, kT0 + 1min, "the alert was changed", nullptr);
  EXPECT_EQ(h.takeEvents(), V{"cleared"});
  EXPECT_EQ(h.al->instances(), 0u);
  // The instance was erased above, so this step creates a new one that is idle.
  h.step(false, kT0);  // not firing: dropped silently
  h.al->dropTarget(h.rt, {h.a}, kT0, "the target was reset");
  // closeEpisode returns early for an instance that is not firing, so dropping it leaves no event.
  EXPECT_EQ(h.takeEvents(), V{});
}

}  // namespace
}  // namespace tarnd::core
