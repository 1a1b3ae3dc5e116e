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
#include "core/supervision_rules.h"

namespace zorvin {

class desk;

inline constexpr const char* SERVICE_RESTARTED_EVENT = "service_restarted";
inline constexpr const char* SERVICE_FAILED_EVENT = "service_failed";
// The desk's detail while a service is down for want of disk space.
inline constexpr const char* DISK_FULL_DETAIL =
    "قرص هذا الكمبيوتر ممتلئ، فتوقفت خدمات العيادة مؤقتاً دون أن تضيع بياناتها. احذف ملفات لا "
    "تحتاجها أو انقلها إلى قرص آخر، وستعود الخدمات وحدها بعد توفر المساحة.";

// What the supervision needs to know of a service beyond its start.
struct serviceWatch {
  std::string name;              // in log lines and ops events: "API backend"
  std::string restartingDetail;  // the desk's detail while it is down
  std::string busyDetail;        // while it is too busy to let the hub in
  // Whether the service answers; returns within HANG_PROBE_TIMEOUT. The
  // checks of different services run at the same time.
  std::function<checkAnswer()> answers;
  // When it last answered a real request that the front door passed to it;
  // empty for a service that gets none. A recent one stands for the check.
  std::function<std::optional<supervisionClock::time_point>()> lastRealAnswer;
  // A restart counts only once the answer check lets the hub in: a database
  // server can answer its status and its port yet refuse every login, or
  // crash-loop.
  bool upOnlyOnceAnswered = false;
  // Why the service is down, given what happened to it; empty: every
  // failure counts toward the give-up.
  std::function<downCause(const std::string& what)> causeOf;
  // For a service that is not a tracked child (the database server outlives
  // the pg_ctl that started it): its process id after a start, 0 when unknown.
  // Empty for a tracked one.
  std::function<pid_t()> processId;
  // The database: the services that use it are started again after it.
  bool isDatabase = false;
  bool usesDatabase = false;
};

// A service as the start sequence left it running.
struct supervisedService {
  serviceWatch watch;
  std::string step;               // the desk step of its stage
  std::string failureText;        // the stage's desk text when it cannot be kept up
  std::function<Status()> start;  // the stage's own start operation
  Child child;                    // the tracked process it started; null when none
};

// The service given up on: its stage's step and failure text, and what
// happened to it.
struct givenUp {
  std::string step;
  std::string failureText;
  Error error;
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
  // The service given up on, once there is one.
  std::optional<givenUp> failure() const;
  // Ends the watch: a back-off wait ends at once, a restart under way is
  // waited for, so that no child is started after this returns.
  void stop();

 private:
  struct watched;
  struct answerCheck;
  using clock = supervisionClock;

  void watchLoop();
  // One look at every service; false when the watch is over.
  bool tend();
  bool stopping() const;
  bool ended(watched& s, std::string* how);
  // Starts the answer check when it is due, and gives the verdict on the
  // one that has ended.
  verdict checkOn(watched& s, clock::time_point now);
  verdict judgeCheck(watched& s, checkAnswer answer, clock::time_point now);
  // After a start of a service that must let the hub in: success once its
  // check does, within the limit; killed and failed otherwise.
  Status awaitAnswer(watched& s);
  void kill(watched& s);
  void awaitChecks();
  void observe(watched& s, const observation& seen, clock::time_point now);
  // The service is down: schedules its restart, or gives up; false on a give-up.
  bool markDown(watched& s, const std::string& what, clock::time_point now);
  bool restart(watched& s, clock::time_point now);
  bool restartDependants();
  bool dependencyUp(const watched& s) const;
  void giveUp(watched& s, const std::string& what);
  void showOnDesk();
  void sendLater(const std::string& event, const std::string& message, const std::string& detail);

  std::vector<watched> services_;
  // Checks of processes that are gone, joined once they end.
  std::vector<std::unique_ptr<answerCheck>> abandoned_;
  std::shared_ptr<desk> desk_;
  const supervisionTimings timings_;
  const serviceEventSink sendEvent_;
  const unsigned long stopAllSeen_;
  std::string deskDetail_;
  RequestQueue gaveUp_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<givenUp> failure_;
  std::thread thread_;
};

}  // namespace zorvin
