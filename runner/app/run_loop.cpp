#include "app/run_loop.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/tcp.h"
#include "core/children.h"
#include "core/desk.h"
#include "core/listener_check.h"
#include "core/process_state.h"
#include "core/signal_queue.h"
#include "core/start_scope.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

inline constexpr auto WAIT_LISTEN_LIMIT = 5s;
inline constexpr auto WAIT_LISTEN_CONNECT_TIMEOUT = 200ms;
inline constexpr auto WAIT_LISTEN_INTERVAL = 100ms;

inline constexpr const char* OPENING_DETAIL = "جاري تشغيل Zorvin على هذا الجهاز";

std::mutex activeLayoutMutex;
std::optional<layout> activeLayoutValue;

// A pending item asks the running hub to start its stopped services again;
// the detail ends the update that stopped them.
RequestQueue restartRequests;
std::mutex restartDetailMutex;
std::string restartDetail;

// Waits until the front door answers on 127.0.0.1, at most WAIT_LISTEN_LIMIT.
void waitListen(int hubPort) {
  auto deadline = std::chrono::steady_clock::now() + WAIT_LISTEN_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcpConnects("127.0.0.1", hubPort, WAIT_LISTEN_CONNECT_TIMEOUT)) return;
    std::this_thread::sleep_for(WAIT_LISTEN_INTERVAL);
  }
}

// What made the start sequence, or a service once running, fail: the desk's
// step and text for it and the error; what the hub can tell of its cause, and
// whether the vendor received its report (unknown for a give-up, whose report
// the supervision sent).
struct stageFailure {
  std::string step;
  std::string failureText;
  Error error;
  failureCause cause;
  std::optional<bool> reportSent;
  // A give-up marks its service's step; a failed start keeps the step the
  // desk shows, which a stage may have made finer while it ran.
  bool givenUp = false;
};

// The desk's text: the error's own where it carries one, else the stage's.
stageFailure failureOf(const std::string& step, const std::string& failureText,
                       const Error& error) {
  return {.step = step,
          .failureText = error.deskText.empty() ? failureText : error.deskText,
          .error = error};
}

// The failure's cause; the log line is the error followed by what to look
// at and the support reference.
std::string describe(stageFailure* failure, const runParts& parts, const layout& l,
                     const hubPorts& ports) {
  if (parts.diagnose) failure->cause = parts.diagnose(failure->step, failure->error, l, ports);
  std::string said = failure->cause.logHint;
  const std::string& reference = failure->cause.advice.reference;
  if (!reference.empty()) said += (said.empty() ? "[" : " [") + reference + "]";
  return said;
}

// An error before the desk shows: a hub port that another program holds says
// that it is the hub port, who holds it and which setting moves it; a tree
// without PostgreSQL says which setting names the tree and what was looked for.
Error withHint(const Error& error, const hubPorts& ports) {
  failureFacts facts{.errorText = error.text, .heldPorts = heldPortsOf(error.text, "", ports)};
  std::string hint = diagnoseFailure(facts).logHint;
  return hint.empty() ? error : makeError(error.text + "; " + hint);
}

// The step the desk shows while the stage runs: its own, or the one before.
void showStep(const startStage& stage, std::string* step, desk& d) {
  if (stage.step.empty()) return;
  *step = stage.step;
  d.setStep(stage.step, stage.progress);
}

void noteService(const startStage& stage, const std::string& step, Child child,
                 std::vector<supervisedService>* services) {
  if (stage.service) {
    services->push_back(
        {*stage.service, step, stage.failureText, stage.operation, std::move(child)});
  }
}

// A run of independent stages: all started at once, awaited in order. At the
// first failure the stages after it are cancelled and whatever they started
// is stopped, so that the hub is left as if they had never been started.
std::optional<stageFailure> runAtOnce(std::span<const startStage> run, std::string* step, desk& d,
                                      std::vector<supervisedService>* services) {
  std::vector<startScope> scopes(run.size());
  std::vector<std::future<Status>> results;  // joins every thread when it goes
  for (size_t i = 0; i < run.size(); ++i) {
    results.push_back(std::async(std::launch::async, [&scope = scopes[i], &stage = run[i]] {
      return scope.run(stage.operation);
    }));
  }
  for (size_t i = 0; i < run.size(); ++i) {
    showStep(run[i], step, d);
    Status status = results[i].get();
    if (!status) {
      std::vector<Child> later;
      for (size_t j = i + 1; j < run.size(); ++j) {
        std::ranges::copy(scopes[j].cancel(), std::back_inserter(later));
      }
      stopChildren(later);
      return failureOf(*step, run[i].failureText, status.error());
    }
    noteService(run[i], *step, scopes[i].lastChild(), services);
  }
  return std::nullopt;
}

// Runs the stages in order, noting each service they leave running; gives
// the failed stage's step, failure text and error.
std::optional<stageFailure> runStartSequence(const std::vector<startStage>& stages, desk& d,
                                             std::vector<supervisedService>* services) {
  std::string step;
  for (auto stage = stages.begin(); stage != stages.end();) {
    if (stage->independent) {
      auto end =
          std::find_if(stage, stages.end(), [](const startStage& s) { return !s.independent; });
      if (auto failure = runAtOnce({stage, end}, &step, d, services)) return failure;
      stage = end;
      continue;
    }
    showStep(*stage, &step, d);
    trackedStart started = startTracked(stage->operation);
    if (!started.status) {
      std::string text = stage->failureTextNow ? stage->failureTextNow() : "";
      return failureOf(step, text.empty() ? stage->failureText : text, started.status.error());
    }
    noteService(*stage, step, started.child, services);
    ++stage;
  }
  return std::nullopt;
}

void storeActiveLayout(const layout& l) {
  std::lock_guard lock(activeLayoutMutex);
  if (!activeLayoutValue) activeLayoutValue = l;
}

std::string takeRestartDetail() {
  std::lock_guard lock(restartDetailMutex);
  return std::exchange(restartDetail, "");
}

// What the run loop waits for, by name.
enum class hubEvent { stop, signal, retry, restart, gaveUp };

struct awaitedEvent {
  hubEvent event;
  RequestQueue* queue;
};

// Waits until one of the queues holds an item and names the event it stands
// for; when several are pending any one of them is taken.
hubEvent waitForEvent(std::initializer_list<awaitedEvent> awaited) {
  std::vector<RequestQueue*> queues;
  for (const auto& a : awaited) queues.push_back(a.queue);
  return std::data(awaited)[*waitAny(queues)].event;
}

// The run loop's states after the start-up. Each has one function below that
// acts in it and gives the next state; a new state is a new value and its
// function in `enter`.
enum class hubState {
  starting,  // the start sequence runs
  running,   // the services are up and supervised
  failed,    // a stage failed or a service was given up on: waiting for retry
  stopping,  // a stop or a signal: the server closed, the services stopped
};

// What the states share for one run of the hub.
struct hubRun {
  const runParts& parts;
  const layout l;
  const hubPorts ports;
  const std::shared_ptr<desk> d;
  const std::function<void()> closeServer;
  RequestQueue& signals;
  // What the last start sequence left running, for the supervision.
  std::vector<supervisedService> services;
  // Why the hub is in "failed".
  std::optional<stageFailure> failure;
  // A failed update exchange's detail, shown once the services are up again.
  std::optional<std::string> updateDetail;
  // The update watcher, started with the first "running".
  bool watching = false;
};

hubState starting(hubRun& run) {
  run.services.clear();
  // A stage that tells more than its own step shows it through the desk.
  stepSink show = [d = run.d](const std::string& step, const std::string& detail) {
    d->setStep(step, detail);
  };
  run.failure =
      runStartSequence(run.parts.startSequence(run.l, run.ports, show), *run.d, &run.services);
  if (!run.failure) return hubState::running;
  std::string said = describe(&*run.failure, run.parts, run.l, run.ports);
  if (!said.empty()) run.failure->error.text += (run.failure->cause.logHint.empty() ? " " : "; ") + said;
  logLine(run.failure->error.text);
  // The ops event carries the same line, the support reference with it.
  run.failure->reportSent =
      run.parts.reportFailure(run.failure->failureText, run.failure->error, run.l);
  return hubState::failed;
}

// The tasks and log lines of a hub that reached "running". The advertiser
// ended with the services that stopped before this return, so it starts
// again each time; the update watcher and the backup schedule live as long
// as the process.
void announceRunning(hubRun& run) {
  const runParts& parts = run.parts;
  storeActiveLayout(run.l);
  std::thread([advertise = parts.advertise, port = run.ports.hub] { advertise(port); }).detach();
  if (!std::exchange(run.watching, true)) {
    std::thread([watch = parts.watchUpdates, d = run.d, l = run.l] { watch(d, l); }).detach();
    if (parts.keepBackups) {
      std::thread([keep = parts.keepBackups, l = run.l] { keep(l); }).detach();
    }
  }
  logLine("Zorvin hub is ready at " + parts.lanURL(run.ports.hub));
  logLine(
      "Other computers in the clinic open that address. This machine can also use "
      "http://127.0.0.1:" +
      std::to_string(run.ports.hub));
}

serviceEventSink eventSink(const hubRun& run) {
  if (!run.parts.reportServiceEvent) return {};
  return [report = run.parts.reportServiceEvent, l = run.l](
             const std::string& event, const std::string& message, const std::string& detail) {
    report(event, message, detail, l);
  };
}

// Keeps the services up until a stop request, a signal, a restart request or
// a give-up. After an update's stop the watch has ended by itself; a restart
// request then ends the wait.
hubState running(hubRun& run) {
  // An update may stop the services as soon as "running" shows, before the
  // watch begins: it must not bring them back then either.
  unsigned long stopsSeen = stopAllCount();
  run.d->set(deskPhase::running, "");
  if (run.updateDetail) run.d->finishUpdate(*std::exchange(run.updateDetail, std::nullopt));
  announceRunning(run);
  serviceSupervisor supervisor(std::move(run.services), run.d, run.parts.supervision,
                               eventSink(run), stopsSeen);
  hubEvent event = waitForEvent({{hubEvent::stop, &stopRequests},
                                 {hubEvent::signal, &run.signals},
                                 {hubEvent::gaveUp, &supervisor.gaveUp()},
                                 {hubEvent::restart, &restartRequests}});
  supervisor.stop();
  switch (event) {
    case hubEvent::restart:
      // The installer stopped the services already: the same start sequence,
      // its children tracked afresh and supervised again.
      run.updateDetail = takeRestartDetail();
      forgetChildren();
      return hubState::starting;
    case hubEvent::gaveUp: {
      // A retry pressed while the hub ran is never acted on; only one pressed
      // after this failure is. The supervision has logged and reported the
      // give-up already.
      retryRequests.take();
      auto [step, failureText, error] = *supervisor.failure();
      run.failure = stageFailure{step, failureText, error};
      run.failure->givenUp = true;
      // Its own line said what happened; this one says what to look at.
      if (std::string said = describe(&*run.failure, run.parts, run.l, run.ports); !said.empty()) {
        logLine(said);
      }
      return hubState::failed;
    }
    default:
      return hubState::stopping;
  }
}

// Shows the failure and waits for a retry; a restart request while the
// services are down counts as one.
hubState failed(hubRun& run) {
  // A failed update exchange whose services did not come back ends here.
  if (std::exchange(run.updateDetail, std::nullopt)) run.d->endUpdate();
  // A service given up on while running names its own step; a port held by
  // another program is told as such.
  const stageFailure& failure = *run.failure;
  std::string heldPort = heldPortDeskText(failure.error);
  run.d->fail(failure.givenUp ? failure.step : "",
              heldPort.empty() ? failure.failureText : heldPort, failure.cause.advice,
              failure.reportSent);
  hubEvent event = waitForEvent({{hubEvent::stop, &stopRequests},
                                 {hubEvent::signal, &run.signals},
                                 {hubEvent::retry, &retryRequests},
                                 {hubEvent::restart, &restartRequests}});
  if (event == hubEvent::stop || event == hubEvent::signal) return hubState::stopping;
  if (event == hubEvent::restart) run.updateDetail = takeRestartDetail();
  run.parts.stopServices(run.l);
  forgetChildren();
  return hubState::starting;
}

void stopping(hubRun& run) {
  logLine("stopping");
  run.closeServer();
  run.parts.stopServices(run.l);
}

hubState enter(hubState state, hubRun& run) {
  switch (state) {
    case hubState::starting:
      return starting(run);
    case hubState::running:
      return running(run);
    case hubState::failed:
      return failed(run);
    case hubState::stopping:
      break;
  }
  return hubState::stopping;
}

}  // namespace

void restartServices(const std::string& updateDetail) {
  {
    std::lock_guard lock(restartDetailMutex);
    restartDetail = updateDetail;
  }
  restartRequests.offer();
}

std::optional<layout> activeLayout() {
  std::lock_guard lock(activeLayoutMutex);
  return activeLayoutValue;
}

Status runWith(const runParts& parts) {
  auto found = findLayout();
  if (!found) return withHint(found.error(), readPorts());
  const layout l = *found;
  if (Status made = makeDirs(l.data, 0700); !made) return made;
  const hubPorts ports = readPorts();
  // The hub port is read afresh from the environment for every status document.
  auto d = std::make_shared<desk>(deskPhase::starting, FIRST_STEP, OPENING_DETAIL,
                                  [lanURL = parts.lanURL] { return lanURL(readPorts().hub); });
  const std::shared_ptr<void> diskWatcher = parts.watchDisk ? parts.watchDisk(d, l) : nullptr;
  auto server = parts.openFrontDoor(ports, d);
  if (!server) return withHint(server.error(), ports);
  std::thread([redirect = parts.redirectClinicPort, port = ports.hub] { redirect(port); }).detach();
  waitListen(ports.hub);
  parts.openDesk(ports.hub);
  hubRun run{.parts = parts,
             .l = l,
             .ports = ports,
             .d = d,
             .closeServer = *server,
             .signals = registerSignalQueue()};

  hubState state = hubState::starting;
  while (state != hubState::stopping) state = enter(state, run);
  stopping(run);
  return success();
}

}  // namespace zorvin
