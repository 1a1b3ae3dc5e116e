/*
 * Works out the next step for one service from a copy of its history, keeping no state between
 * calls. The caller must store the returned history, or strikes and restarts would never add up.
 * Each decision first forgets outdated restarts, then applies the rule for what was seen.
 */
#include "core/supervision_rules.h"

#include <algorithm>

namespace zorvin {
namespace {

using timePoint = supervisionClock::time_point;

// An incident that ended with a healthy period is over: its restarts no
// longer count; restarts older than the window never do.
void forgetOld(serviceHistory& h, timePoint now, const supervisionTimings& timings) {
  if (h.healthySince && now - *h.healthySince >= timings.healthyPeriod) h.restarts.clear();
  while (!h.restarts.empty() && now - h.restarts.front() >= timings.limitWindow) {
    h.restarts.pop_front();
  }
}

std::chrono::milliseconds backoff(size_t counted, const supervisionTimings& timings) {
  auto wait = timings.backoffFirst;
  // With the default timings, 0 to 4 counted restarts give 1, 2, 4, 8 and 16 s; a fifth would give
  // 32 s, cut to 30. Stopping at the limit also keeps a large count from overflowing.
  for (size_t i = 0; i < counted && wait < timings.backoffLimit; ++i) wait *= 2;
  return std::min(wait, timings.backoffLimit);
}

decision afterCheck(serviceHistory h, checkAnswer answer, timePoint now,
                    const supervisionTimings& timings) {
  if (answer == checkAnswer::answered || answer == checkAnswer::busy) {
    h.strikes = 0;
    // An earlier start is kept: moving it at each good check would keep the healthy period from
    // ever completing.
    if (!h.healthySince) h.healthySince = now;
    return {.history = std::move(h)};
  }
  ++h.strikes;
  h.healthySince.reset();
  verdict act = h.strikes >= timings.hangStrikes ? verdict::kill : verdict::carryOn;
  return {.act = act, .history = std::move(h)};
}

decision afterDown(serviceHistory h, downCause cause, const supervisionTimings& timings) {
  h.strikes = 0;
  h.healthySince.reset();
  // Remembered until the attempt itself, which decide() then leaves out of the restarts.
  h.nextRestartCounts = cause != downCause::noSpace;
  if (!h.nextRestartCounts) {
    return {.act = verdict::restartLater, .wait = timings.noSpaceRetry, .history = std::move(h)};
  }
  if (static_cast<int>(h.restarts.size()) >= timings.restartLimit) {
    return {.act = verdict::giveUp, .history = std::move(h)};
  }
  auto wait = backoff(h.restarts.size(), timings);
  return {.act = verdict::restartLater, .wait = wait, .history = std::move(h)};
}

}  // namespace

decision decide(const serviceHistory& history, const observation& seen, timePoint now,
                const supervisionTimings& timings) {
  serviceHistory h = history;
  // Must come before afterDown(), which clears the healthySince this relies on.
  forgetOld(h, now, timings);
  switch (seen.what) {
    case observed::check:
      return afterCheck(std::move(h), seen.answer, now, timings);
    case observed::down:
      return afterDown(std::move(h), seen.cause, timings);
    case observed::restarting:
      // Recorded at the attempt, so a restart that fails counts too.
      if (h.nextRestartCounts) h.restarts.push_back(now);
      break;
    case observed::up:
      h.strikes = 0;
      h.healthySince = now;
      break;
  }
  return {.history = std::move(h)};
}

bool answeredLately(std::optional<timePoint> lastAnswer, timePoint now,
                    const supervisionTimings& timings) {
  return lastAnswer && now - *lastAnswer < timings.checkInterval;
}

}  // namespace zorvin
