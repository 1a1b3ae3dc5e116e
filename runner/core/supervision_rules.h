// The supervision's rules as pure decisions over one service's history and
// the time: when a down service is started again, when it is given up on,
// when missed answer checks make it hung, and when an old incident is
// forgotten. The watch (core/supervision.h) only observes and acts on them.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace zorvin {

// How often the watcher looks whether a service ended.
inline constexpr std::chrono::milliseconds EXIT_WATCH_INTERVAL{200};
// The wait before the first restart; it doubles with each restart counted
// inside the limit window, up to RESTART_BACKOFF_LIMIT.
inline constexpr std::chrono::milliseconds RESTART_BACKOFF_FIRST{1000};
inline constexpr std::chrono::milliseconds RESTART_BACKOFF_LIMIT{30000};
// How often a running service must answer, and how many misses in a row make
// it hung.
inline constexpr std::chrono::milliseconds HANG_CHECK_INTERVAL{10000};
inline constexpr int HANG_STRIKES = 3;
// The longest one answer check may take.
inline constexpr std::chrono::milliseconds HANG_PROBE_TIMEOUT{3000};
// A service restarted this many times within the window is given up on.
inline constexpr int RESTART_LIMIT = 5;
inline constexpr std::chrono::milliseconds RESTART_LIMIT_WINDOW = std::chrono::minutes(10);
// A service up and answering this long has its earlier restarts forgotten:
// the next incident starts from the first back-off with the whole limit.
inline constexpr std::chrono::milliseconds HEALTHY_PERIOD = std::chrono::minutes(5);
// How often a service down for want of disk space is tried again; such
// attempts never count toward a give-up.
inline constexpr std::chrono::milliseconds NO_SPACE_RETRY_INTERVAL{5000};
// How long a restarted service that must let the hub in (the database) has
// to answer its check before the restart counts as failed.
inline constexpr std::chrono::milliseconds RESTART_ANSWER_LIMIT{15000};

// The supervision's clock settings: the constants above, smaller in tests.
struct supervisionTimings {
  std::chrono::milliseconds watchInterval = EXIT_WATCH_INTERVAL;
  std::chrono::milliseconds backoffFirst = RESTART_BACKOFF_FIRST;
  std::chrono::milliseconds backoffLimit = RESTART_BACKOFF_LIMIT;
  std::chrono::milliseconds checkInterval = HANG_CHECK_INTERVAL;
  int hangStrikes = HANG_STRIKES;
  int restartLimit = RESTART_LIMIT;
  std::chrono::milliseconds limitWindow = RESTART_LIMIT_WINDOW;
  std::chrono::milliseconds healthyPeriod = HEALTHY_PERIOD;
  std::chrono::milliseconds noSpaceRetry = NO_SPACE_RETRY_INTERVAL;
  std::chrono::milliseconds restartAnswerLimit = RESTART_ANSWER_LIMIT;
};

// What one answer check found.
enum class checkAnswer {
  answered,
  silent,  // no answer within HANG_PROBE_TIMEOUT: a strike
  busy,    // alive, but too busy to let the hub in: no strike
  // alive, but still starting up or recovering: a strike as a silent one
  // for a running service, a wait for a restarted one
  starting,
};

// Why a service is down, as far as the rules tell causes apart.
enum class downCause {
  failed,   // ended, hung or could not be started: counts toward a give-up
  noSpace,  // for want of disk space: waited out, never given up on
};

// What the watch saw of a service.
enum class observed {
  check,       // an answer check ended (`answer`)
  down,        // it ended, was killed as hung, or its restart failed (`cause`)
  restarting,  // its restart is being attempted now
  up,          // it runs again
};
struct observation {
  observed what;
  checkAnswer answer = checkAnswer::answered;
  downCause cause = downCause::failed;
};

using supervisionClock = std::chrono::steady_clock;

// What the rules keep of one service.
struct serviceHistory {
  int strikes = 0;  // missed checks in a row
  // The counted restarts, oldest first, none older than the limit window.
  std::deque<supervisionClock::time_point> restarts;
  // Since when it has been up with no missed check; none while down or missing.
  std::optional<supervisionClock::time_point> healthySince;
  bool nextRestartCounts = true;  // false while waiting out a full disk
};

// What the watch does next.
enum class verdict {
  carryOn,       // nothing to do
  kill,          // hung: kill it, then report it down
  restartLater,  // start it again after `wait`
  giveUp,        // too many restarts: its stage's failure is shown
};
struct decision {
  verdict act = verdict::carryOn;
  std::chrono::milliseconds wait{0};
  serviceHistory history;  // the history after the observation
};

// The rules applied to one observation made at `now`.
decision decide(const serviceHistory& history, const observation& seen,
                supervisionClock::time_point now, const supervisionTimings& timings);

// Whether a real request that the service answered at `lastAnswer` stands
// for the check due at `now`: it did within the last check period (one noted
// after `now` was read counts too).
bool answeredLately(std::optional<supervisionClock::time_point> lastAnswer,
                    supervisionClock::time_point now, const supervisionTimings& timings);

}  // namespace zorvin
