/*
 * Runs the supervision rules as a pure calculation, with no processes and no sleeping. Each
 * scenario is a list of timed observations paired with the expected verdict; the loop feeds them
 * to decide() in order and carries the returned history into the next call. Small builders
 * assemble the lists from single checks, failures and whole incidents. A second test covers when a
 * real answer makes a check needless.
 */
#include "core/supervision_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zorvin {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One observation at a time on the fake clock, and what the rules must say.
struct step {
  // Offset from the start of the scenario, not from the step before.
  milliseconds at;
  observation seen;
  verdict act = verdict::carryOn;
  // Compared only when the verdict is restartLater.
  milliseconds wait = 0ms;
};

step check(milliseconds at, checkAnswer answer, verdict act = verdict::carryOn) {
  return {at, {.what = observed::check, .answer = answer}, act};
}

step down(milliseconds at, verdict act, milliseconds wait = 0ms,
          downCause cause = downCause::failed) {
  return {at, {.what = observed::down, .cause = cause}, act, wait};
}

// A service that goes down at `at`, is told to wait `wait` and is restarted
// then, successfully.
std::vector<step> incident(milliseconds at, milliseconds wait,
                           downCause cause = downCause::failed) {
  // The restart takes no time on this clock: incident(10s, 2s) goes down at 10 s, then is
  // restarting and up at 12 s, both with the default verdict carryOn.
  return {down(at, verdict::restartLater, wait, cause),
          {at + wait, {.what = observed::restarting}},
          {at + wait, {.what = observed::up}}};
}

// Incidents at the given times, each after the previous restart.
std::vector<step> incidents(std::initializer_list<std::pair<milliseconds, milliseconds>> list) {
  // Times are absolute, so each incident must begin no earlier than the previous time plus its
  // wait: {0s, 1s}, {2s, 2s} is up at 1 s, down at 2 s and up again at 4 s.
  std::vector<step> steps;
  for (auto [at, wait] : list) {
    auto one = incident(at, wait);
    steps.insert(steps.end(), one.begin(), one.end());
  }
  return steps;
}

// The added steps keep their own absolute times; nothing is shifted or sorted.
std::vector<step> then(std::vector<step> steps, std::initializer_list<step> more) {
  steps.insert(steps.end(), more);
  return steps;
}

supervisionTimings withRestartLimit(int limit) {
  // Only the limit differs; the back-off and window stay at their defaults, so the other numbers
  // remain comparable.
  supervisionTimings timings;
  timings.restartLimit = limit;
  return timings;
}

struct scenario {
  const char* what;
  std::vector<step> steps;
  supervisionTimings timings = {};  // the hub's own unless given
};

// The times sit close to the limits. In the healthy-period pair the last restart is at 9 s: an
// answer at 5 min 9 s completes five minutes and the wait drops to 1 s, while one second earlier
// it is still 8 s. In the window scenario, at 18 min only the restarts after 8 min count, three of
// them, so the wait is 1 s doubled three times, 8 s.
TEST(SupervisionRules, OnAFakeClock) {
  const scenario scenarios[] = {
      {"the back-off doubles from 1 s and the sixth failure within the window gives up",
       then(incidents({{0s, 1s}, {10s, 2s}, {20s, 4s}, {30s, 8s}, {50s, 16s}}),
            {down(80s, verdict::giveUp)})},
      {"the back-off stops at 30 s",
       then(incidents(
                {{0s, 1s}, {10s, 2s}, {20s, 4s}, {30s, 8s}, {50s, 16s}, {80s, 30s}, {120s, 30s}}),
            {down(160s, verdict::giveUp)}),
       withRestartLimit(7)},
      // Never up for the healthy period: only the window forgets.
      {"restarts older than 10 minutes no longer count",
       then(incidents({{0min, 1s}, {3min, 2s}, {6min, 4s}, {9min, 8s}, {12min, 8s}, {15min, 8s}}),
            {down(18min, verdict::restartLater, 8s)})},
      {"an incident that ended with a healthy period does not count toward the next",
       then(
           incidents({{0s, 1s}, {2s, 2s}, {5s, 4s}}),
           {check(5min + 9s, checkAnswer::answered), down(5min + 10s, verdict::restartLater, 1s)})},
      {"one that ended less than the healthy period ago does",
       then(incidents({{0s, 1s}, {2s, 2s}, {5s, 4s}}),
            {check(5min + 8s, checkAnswer::answered), down(5min + 8s, verdict::restartLater, 8s)})},
      {"a missed check starts the healthy period again",
       then(incidents({{0s, 1s}, {2s, 2s}}),
            {check(4min, checkAnswer::silent), check(4min + 10s, checkAnswer::answered),
             down(9min, verdict::restartLater, 4s)})},
      {"three missed checks in a row make it hung; an answer or a busy one clears the count",
       {check(10s, checkAnswer::silent), check(20s, checkAnswer::silent),
        check(30s, checkAnswer::answered), check(40s, checkAnswer::silent),
        check(50s, checkAnswer::silent), check(60s, checkAnswer::busy),
        check(70s, checkAnswer::silent), check(80s, checkAnswer::silent),
        check(90s, checkAnswer::silent, verdict::kill), down(90s, verdict::restartLater, 1s)}},
      {"one still starting or recovering misses its checks",
       {check(10s, checkAnswer::starting), check(20s, checkAnswer::starting),
        check(30s, checkAnswer::starting, verdict::kill)}},
      {"a database too busy to let the hub in is never hung",
       {check(10s, checkAnswer::busy), check(20s, checkAnswer::busy), check(30s, checkAnswer::busy),
        check(40s, checkAnswer::busy)}},
      {"a full disk is waited out without counting toward the give-up",
       then(incidents({{0s, 1s}, {2s, 2s}, {5s, 4s}, {10s, 8s}, {20s, 16s}}),
            {down(40s, verdict::restartLater, 5s, downCause::noSpace),
             {45s, {.what = observed::restarting}},
             down(46s, verdict::restartLater, 5s, downCause::noSpace),
             {51s, {.what = observed::restarting}},
             down(52s, verdict::restartLater, 5s, downCause::noSpace),
             {57s, {.what = observed::restarting}},
             {57s, {.what = observed::up}},
             down(60s, verdict::giveUp)})},
  };
  // Read once, as an origin for the offsets; real time passing during the test changes nothing.
  const auto start = supervisionClock::now();
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Each scenario starts with no failures or missed checks from the one before.
    serviceHistory history;
    history.healthySince = start;  // as the start sequence leaves a service
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const step& at = s.steps[i];
      decision d = decide(history, at.seen, start + at.at, s.timings);
      // EXPECT rather than ASSERT, so the remaining steps and scenarios are still reported after a
      // mismatch.
      EXPECT_EQ(d.act, at.act) << "step " << i;
      if (d.act == verdict::restartLater) {
        EXPECT_EQ(d.wait, at.wait) << "step " << i;
      }
      // Without this hand-over each failure would look like the first and the back-off would stay
      // at 1 s.
      history = d.history;
    }
  }
}

// On the same fake clock: a check due at 60 s, every 10 s, and when the
// service last answered a request through the front door.
TEST(SupervisionRules, ARealAnswerWithinTheLastCheckPeriodStandsForTheCheck) {
  // The period is open at its far end: for the check at 60 s, an answer at 50 s is a full 10 s old
  // and does not count, one at 50.001 s does. An answer slightly later than the check's time
  // counts too, so a negative age must not be rejected.
  const struct {
    const char* what;
    std::optional<milliseconds> answeredAt;
    bool stands;
  } cases[] = {
      {"no real answer yet", std::nullopt, false},
      {"just now", 60s, true},
      {"within the period", 50s + 1ms, true},
      {"one whole period ago", 50s, false},
      {"long ago", 5s, false},
      {"noted after the check's time was read", 60s + 5ms, true},
  };
  const auto start = supervisionClock::now();
  const supervisionTimings timings;  // checks every 10 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<supervisionClock::time_point> last;
    // Stays empty when there was no answer, which is different from an answer at the start.
    if (c.answeredAt) last = start + *c.answeredAt;
    EXPECT_EQ(answeredLately(last, start + 60s, timings), c.stands);
  }
}

}  // namespace
}  // namespace zorvin
