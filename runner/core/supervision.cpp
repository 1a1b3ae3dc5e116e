#include "core/supervision.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "core/desk.h"
#include "core/start_scope.h"

namespace zorvin {

// An answer check on a thread of its own, so that a slow one delays no other
// service's.
struct serviceSupervisor::answerCheck {
  std::thread thread;
  std::atomic<bool> done = false;
  checkAnswer answer = checkAnswer::answered;  // once done
};

struct serviceSupervisor::watched {
  supervisedService service;
  serviceHistory history;
  bool up = true;
  bool busy = false;  // its last check found it too busy to let the hub in
  pid_t pid = 0;      // the process of an untracked service, 0 when unknown
  clock::time_point nextCheck;
  clock::time_point restartAt;
  std::string downBecause;              // for the restart's ops event
  downCause cause = downCause::failed;  // why it is down
  std::unique_ptr<answerCheck> check;   // the one under way, at most one
};

namespace {

// Rounds to the nearest tenth and leaves out a zero tenth: 1000 ms gives "1 s"; 1250 ms gives 13
// tenths, so "1.3 s".
std::string seconds(std::chrono::milliseconds wait) {
  auto tenths = (wait.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text += '.';
    text += static_cast<char>('0' + tenths % 10);
  }
  return text + " s";
}

std::string minutes(std::chrono::milliseconds window) {
  auto whole = std::chrono::duration_cast<std::chrono::minutes>(window).count();
  return whole >= 1 ? std::to_string(whole) + " minutes" : seconds(window);
}

// Signal 0 is not delivered, only checked. EPERM means that the process exists but belongs to
// another user.
bool processExists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

trackedStart startTracked(const std::function<Status()>& operation) {
  startScope scope;
  Status status = scope.run(operation);
  return {std::move(status), scope.lastChild()};
}

serviceSupervisor::serviceSupervisor(std::vector<supervisedService> services,
                                     std::shared_ptr<desk> d, supervisionTimings timings,
                                     serviceEventSink sendEvent, unsigned long stopsSeen)
    : desk_(std::move(d)),
      timings_(timings),
      sendEvent_(std::move(sendEvent)),
      stopAllSeen_(stopsSeen) {
  auto now = clock::now();
  for (auto& service : services) {
    watched s{.service = std::move(service)};
    s.history.healthySince = now;
    s.nextCheck = now + timings_.checkInterval;
    if (s.service.watch.processId) s.pid = s.service.watch.processId();
    services_.push_back(std::move(s));
  }
  thread_ = std::thread([this] { watchLoop(); });
}

serviceSupervisor::~serviceSupervisor() {
  stop();
}

std::optional<givenUp> serviceSupervisor::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

// The flag changes under the mutex, so the watch thread cannot miss it between testing it and
// going to sleep. The join happens after the lock is released, since that thread needs the mutex
// to finish its pass. A second call, such as the destructor's after an explicit stop, finds
// nothing to join.
void serviceSupervisor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool serviceSupervisor::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void serviceSupervisor::watchLoop() {
  while (tend()) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, timings_.watchInterval, [this] { return stopping_; })) break;
  }
  awaitChecks();
}

// A check takes at most HANG_PROBE_TIMEOUT: the watch ends with none left
// running on the services' functions.
void serviceSupervisor::awaitChecks() {
  for (auto& s : services_) {
    if (s.check) s.check->thread.join();
    s.check.reset();
  }
  for (auto& check : abandoned_) check->thread.join();
  abandoned_.clear();
}

void serviceSupervisor::observe(watched& s, const observation& seen, clock::time_point now) {
  s.history = decide(s.history, seen, now, timings_).history;
}

bool serviceSupervisor::tend() {
  // Children that end because the services were stopped on purpose (the
  // update installer) are not brought back.
  if (stopping() || stopAllCount() != stopAllSeen_) return false;
  auto now = clock::now();
  std::erase_if(abandoned_, [](const std::unique_ptr<answerCheck>& check) {
    if (!check->done) return false;
    check->thread.join();
    return true;
  });
  for (auto& s : services_) {
    if (!s.up) continue;
    std::string how;
    if (ended(s, &how)) {
      if (!markDown(s, "ended (" + how + ")", now)) return false;
    } else if (checkOn(s, now) == verdict::kill) {
      kill(s);
      std::string what =
          "did not answer " + std::to_string(s.history.strikes) + " checks in a row; killed";
      if (!markDown(s, what, now)) return false;
    }
  }
  for (auto& s : services_) {
    if (stopping() || stopAllCount() != stopAllSeen_) return false;
    if (s.up || clock::now() < s.restartAt || !dependencyUp(s)) continue;
    if (!restart(s, clock::now())) return false;
  }
  showOnDesk();
  return true;
}

// A tracked child is judged by its exit notice alone, an untracked service by its process id. With
// neither, this reports nothing and only the answer check can find the service down.
bool serviceSupervisor::ended(watched& s, std::string* how) {
  if (s.service.child) {
    auto notice = exitNoticeOf(s.service.child);
    if (!notice || !notice->fired()) return false;
    *how = s.service.child->exitText();
    return true;
  }
  if (s.pid > 0 && !processExists(s.pid)) {
    *how = "process " + std::to_string(s.pid) + " is gone";
    return true;
  }
  return false;
}

verdict serviceSupervisor::checkOn(watched& s, clock::time_point now) {
  if (!s.service.watch.answers) return verdict::carryOn;
  if (s.check && s.check->done) {
    s.check->thread.join();
    checkAnswer answer = s.check->answer;
    s.check.reset();
    return judgeCheck(s, answer, now);
  }
  if (s.check || now < s.nextCheck) return verdict::carryOn;
  // The cadence stays fixed however long the check itself takes.
  while (s.nextCheck <= now) s.nextCheck += timings_.checkInterval;
  const auto& lastRealAnswer = s.service.watch.lastRealAnswer;
  if (lastRealAnswer && answeredLately(lastRealAnswer(), now, timings_)) {
    return judgeCheck(s, checkAnswer::answered, now);
  }
  s.check = std::make_unique<answerCheck>();
  s.check->thread = std::thread([check = s.check.get(), answers = s.service.watch.answers] {
    check->answer = answers();
    check->done = true;
  });
  return verdict::carryOn;
}

verdict serviceSupervisor::judgeCheck(watched& s, checkAnswer answer, clock::time_point now) {
  decision d = decide(s.history, {.what = observed::check, .answer = answer}, now, timings_);
  s.history = d.history;
  bool wasBusy = std::exchange(s.busy, answer == checkAnswer::busy);
  if (s.busy && !wasBusy) {
    logLine(s.service.watch.name + " is too busy to let the hub in; waiting");
  }
  if (answer == checkAnswer::silent || answer == checkAnswer::starting) {
    logLine(s.service.watch.name + " did not answer its check (" +
            std::to_string(s.history.strikes) + " of " + std::to_string(timings_.hangStrikes) +
            ")");
  }
  return d.act;
}

void serviceSupervisor::kill(watched& s) {
  if (s.service.child) s.service.child->signal(SIGKILL);
  if (s.pid > 0) ::kill(s.pid, SIGKILL);
}

bool serviceSupervisor::markDown(watched& s, const std::string& what, clock::time_point now) {
  s.up = false;
  s.downBecause = s.service.watch.name + " " + what;
  // A check of the process that is gone tells nothing of the next one.
  if (s.check) abandoned_.push_back(std::move(s.check));
  downCause cause = s.service.watch.causeOf ? s.service.watch.causeOf(what) : downCause::failed;
  s.cause = cause;
  decision d = decide(s.history, {.what = observed::down, .cause = cause}, now, timings_);
  s.history = d.history;
  if (d.act == verdict::giveUp) {
    giveUp(s, what);
    return false;
  }
  s.restartAt = now + d.wait;
  logLine(s.downBecause + "; restarting it in " + seconds(d.wait));
  return true;
}

bool serviceSupervisor::restart(watched& s, clock::time_point now) {
  // A process left over from a start that failed, or a hung one, must not
  // keep the port or the data.
  if (s.service.child) s.service.child->signal(SIGKILL);
  observe(s, {.what = observed::restarting}, now);
  trackedStart started = startTracked(s.service.start);
  s.service.child = started.child;
  if (s.service.watch.processId) s.pid = s.service.watch.processId();
  Status up = started.status ? awaitAnswer(s) : started.status;
  if (!up) {
    // A stop meanwhile ends the watch without another word.
    if (stopping()) return false;
    std::string why = up.error().text;
    sendLater(SERVICE_RESTARTED_EVENT, s.service.watch.name + " could not be restarted",
              s.downBecause + "\nrestart failed: " + why);
    return markDown(s, "could not be restarted: " + why, clock::now());
  }
  s.up = true;
  observe(s, {.what = observed::up}, clock::now());
  s.nextCheck = clock::now() + timings_.checkInterval;
  logLine(s.service.watch.name + " is running again");
  sendLater(SERVICE_RESTARTED_EVENT, s.service.watch.name + " was restarted", s.downBecause);
  return !s.service.watch.isDatabase || restartDependants();
}

Status serviceSupervisor::awaitAnswer(watched& s) {
  if (!s.service.watch.upOnlyOnceAnswered || !s.service.watch.answers) return success();
  auto deadline = clock::now() + timings_.restartAnswerLimit;
  std::string limit = seconds(timings_.restartAnswerLimit);
  for (;;) {
    checkAnswer answer = s.service.watch.answers();
    // A server too busy to let the hub in lives: it counts as up.
    if (answer == checkAnswer::answered || answer == checkAnswer::busy) return success();
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, timings_.watchInterval, [this] { return stopping_; })) {
      return makeError("the watch is stopping");
    }
    if (clock::now() < deadline) continue;
    // A server still recovering is left to finish; the next attempt finds it.
    if (answer == checkAnswer::starting) return makeError("it was still starting after " + limit);
    break;
  }
  // What answers its status but lets no one in must not hold the port and
  // the data until the next attempt.
  kill(s);
  return makeError("it did not let the hub in within " + limit);
}

// After the database came back, the services that use it start again with it,
// so that none keeps connections to the server that is gone. False on a give-up.
bool serviceSupervisor::restartDependants() {
  for (auto& s : services_) {
    if (!s.up || !s.service.watch.usesDatabase || stopping()) continue;
    logLine("restarting " + s.service.watch.name + " after the database");
    if (s.service.child) s.service.child->signal(SIGKILL);
    trackedStart started = startTracked(s.service.start);
    s.service.child = started.child;
    if (s.check) abandoned_.push_back(std::move(s.check));
    s.nextCheck = clock::now() + timings_.checkInterval;
    // A failure makes it down like any other: its own restarts follow.
    if (!started.status &&
        !markDown(s, "could not be restarted after the database: " + started.status.error().text,
                  clock::now())) {
      return false;
    }
  }
  return true;
}

bool serviceSupervisor::dependencyUp(const watched& s) const {
  if (!s.service.watch.usesDatabase) return true;
  for (const auto& other : services_) {
    if (other.service.watch.isDatabase && !other.up) return false;
  }
  return true;
}

void serviceSupervisor::giveUp(watched& s, const std::string& what) {
  std::string text = s.service.watch.name + " " + what + "; it was restarted " +
                     std::to_string(s.history.restarts.size()) + " times within " +
                     minutes(timings_.limitWindow) + ", giving up";
  logLine(text);
  // Sent before the desk shows the failure, as a failed start's report is.
  if (sendEvent_) sendEvent_(SERVICE_FAILED_EVENT, s.service.watch.name + " keeps failing", text);
  {
    std::lock_guard lock(mutex_);
    failure_ = givenUp{s.service.step, s.service.failureText, makeError(text)};
  }
  gaveUp_.offer();
}

void serviceSupervisor::showOnDesk() {
  std::string detail;
  std::string step;
  for (const auto& s : services_) {
    if (!s.up) {
      // A full disk is what the person at the computer must act on.
      if (s.cause == downCause::noSpace) detail = DISK_FULL_DETAIL;
      if (detail.empty()) detail = s.service.watch.restartingDetail;
      if (step.empty()) step = s.service.step;
    }
    if (s.busy && detail.empty()) detail = s.service.watch.busyDetail;
  }
  if (detail == deskDetail_) return;
  deskDetail_ = detail;
  desk_->setRunningDetail(detail, step);
}

// The thread gets copies of the sink and the texts, so it needs nothing of the supervisor, which
// may be gone before the send ends.
void serviceSupervisor::sendLater(const std::string& event, const std::string& message,
                                  const std::string& detail) {
  // A send may take seconds; restarts do not wait for it.
  if (sendEvent_) std::thread(sendEvent_, event, message, detail).detach();
}

}  // namespace zorvin
