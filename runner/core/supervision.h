// Keeping the clinic's services up once the hub runs: a service that ends is
// started again with its own start operation after a back-off; one that stops
// answering is killed first; one that keeps failing is given up on, so that
// the run loop can show its failure and wait for Retry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/request_queue.h"
#include "base/result.h"
#include "core/children.h"

namespace zorvin {

class desk;

// How often the watcher looks whether a service ended.
inline constexpr std::chrono::milliseconds EXIT_WATCH_INTERVAL{200};
// The wait before the first restart; it doubles with each restart inside the
// limit window, up to RESTART_BACKOFF_LIMIT.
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

inline constexpr const char* SERVICE_RESTARTED_EVENT = "service_restarted";
inline constexpr const char* SERVICE_FAILED_EVENT = "service_failed";

// The supervision's clock settings: the constants above, smaller in tests.
struct supervisionTimings {
  std::chrono::milliseconds watchInterval = EXIT_WATCH_INTERVAL;
  std::chrono::milliseconds backoffFirst = RESTART_BACKOFF_FIRST;
  std::chrono::milliseconds backoffLimit = RESTART_BACKOFF_LIMIT;
  std::chrono::milliseconds checkInterval = HANG_CHECK_INTERVAL;
  int hangStrikes = HANG_STRIKES;
  int restartLimit = RESTART_LIMIT;
  std::chrono::milliseconds limitWindow = RESTART_LIMIT_WINDOW;
};

// What the supervision needs to know of a service beyond its start.
struct serviceWatch {
  std::string name;              // in log lines and ops events: "API backend"
  std::string restartingDetail;  // the desk's detail while it is down
  // True when the service answers; returns within HANG_PROBE_TIMEOUT.
  std::function<bool()> answers;
  // For a service that is not a tracked child (the database server outlives
  // the pg_ctl that started it): its process id after a start, 0 when unknown.
  // Empty for a tracked one.
  std::function<pid_t()> processId;
  // The database: the services that use it are started again after it.
  bool isDatabase = false;
  bool usesDatabase = false;
};

// A stage or service that could not be brought up: the desk step it belongs
// to, the desk's text for it, and what happened.
struct startFailure {
  std::string step;
  std::string failureText;
  Error error;
};

// A service as the start sequence left it running.
struct supervisedService {
  serviceWatch watch;
  std::string step;               // the desk step of its stage
  std::string failureText;        // the stage's desk text when it cannot be kept up
  std::function<Status()> start;  // the stage's own start operation
  Child child;                    // the tracked process it started; null when none
};

// An ops event: its name, message and the text its detail begins with.
using serviceEventSink = std::function<void(const std::string& event, const std::string& message,
                                            const std::string& detail)>;

// What runs the start operation left running: its result and the last child
// with an exit notice that it tracked (null when none).
struct trackedStart {
  Status status;
  Child child;
};
trackedStart startTracked(const std::function<Status()>& operation);

// The running watch over the services, on a task of its own from construction
// until stop() or a give-up. Restarts keep the desk's phase "running" and show
// the down service's detail until every service is back.
class serviceSupervisor {
 public:
  // `stopsSeen` is stopAllCount() from when the services were up: a stop of
  // every child after it (the update installer's) ends the watch, also one
  // that came before the watch began.
  serviceSupervisor(std::vector<supervisedService> services, std::shared_ptr<desk> d,
                    supervisionTimings timings, serviceEventSink sendEvent,
                    unsigned long stopsSeen = stopAllCount());
  ~serviceSupervisor();
  serviceSupervisor(const serviceSupervisor&) = delete;
  serviceSupervisor& operator=(const serviceSupervisor&) = delete;

  // Holds an item once a service was given up on; the watch has ended then.
  RequestQueue& gaveUp() { return gaveUp_; }
  // The given-up service's step, failure text and what happened to it.
  std::optional<startFailure> failure() const;
  // Ends the watch: a back-off wait ends at once, a restart under way is
  // waited for, so that no child is started after this returns.
  void stop();

 private:
  struct watched;
  using clock = std::chrono::steady_clock;

  void watchLoop();
  // One look at every service; false when the watch is over.
  bool tend();
  bool stopping() const;
  bool ended(watched& s, std::string* how);
  bool missedCheck(watched& s, clock::time_point now);
  // The service is down: schedules its restart, or gives up; false on a give-up.
  bool markDown(watched& s, const std::string& what, clock::time_point now);
  bool restart(watched& s, clock::time_point now);
  bool restartDependants();
  bool dependencyUp(const watched& s) const;
  void giveUp(watched& s, const std::string& what);
  void showOnDesk();
  void sendLater(const std::string& event, const std::string& message, const std::string& detail);

  std::vector<watched> services_;
  std::shared_ptr<desk> desk_;
  const supervisionTimings timings_;
  const serviceEventSink sendEvent_;
  const unsigned long stopAllSeen_;
  std::string deskDetail_;
  RequestQueue gaveUp_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<startFailure> failure_;
  std::thread thread_;
};

}  // namespace zorvin
