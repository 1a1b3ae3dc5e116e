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

void showStep(const startStage& stage, desk& d) {
  if (!stage.step.empty()) d.setStep(stage.step, stage.progress);
}

void noteService(const startStage& stage, Child child, std::vector<supervisedService>* services) {
  if (stage.service) {
    services->push_back(
        {*stage.service, stage.step, stage.failureText, stage.operation, std::move(child)});
  }
}

// A run of independent stages: all started at once, awaited in order. At the
// first failure the stages after it are cancelled and whatever they started
// is stopped, so that the hub is left as if they had never been started.
std::optional<startFailure> runAtOnce(std::span<const startStage> run, desk& d,
                                      std::vector<supervisedService>* services) {
  std::vector<startScope> scopes(run.size());
  std::vector<std::future<Status>> results;  // joins every thread when it goes
  for (size_t i = 0; i < run.size(); ++i) {
    results.push_back(std::async(std::launch::async, [&scope = scopes[i], &stage = run[i]] {
      return scope.run(stage.operation);
    }));
  }
  for (size_t i = 0; i < run.size(); ++i) {
    showStep(run[i], d);
    Status status = results[i].get();
    if (!status) {
      std::vector<Child> later;
      for (size_t j = i + 1; j < run.size(); ++j) {
        std::ranges::copy(scopes[j].cancel(), std::back_inserter(later));
      }
      stopChildren(later);
      return startFailure{run[i].step, run[i].failureText, status.error()};
    }
    noteService(run[i], scopes[i].lastChild(), services);
  }
  return std::nullopt;
}

// Runs the stages in order, noting each service they leave running; gives
// the failed stage's failure text and error.
std::optional<startFailure> runStartSequence(const std::vector<startStage>& stages, desk& d,
                                             std::vector<supervisedService>* services) {
  std::string step;  // the one the desk shows: a stage without its own keeps it
  for (auto stage = stages.begin(); stage != stages.end();) {
    if (stage->independent) {
      auto end =
          std::find_if(stage, stages.end(), [](const startStage& s) { return !s.independent; });
      if (auto failure = runAtOnce({stage, end}, d, services)) return failure;
      stage = end;
      continue;
    }
    showStep(*stage, d);
    if (!stage->step.empty()) step = stage->step;
    trackedStart started = startTracked(stage->operation);
    if (!started.status) return startFailure{step, stage->failureText, started.status.error()};
    noteService(*stage, started.child, services);
    ++stage;
  }
  return std::nullopt;
}

// An error before the desk shows: a hub port that another program holds says
// that it is the hub port, who holds it and which setting moves it; a tree
// without PostgreSQL says which setting names the tree and what was looked for.
Error withHint(const Error& error, const hubPorts& ports) {
  failureFacts facts{.errorText = error.text, .heldPorts = heldPortsOf(error.text, "", ports)};
  std::string hint = diagnoseFailure(facts).logHint;
  return hint.empty() ? error : makeError(error.text + "; " + hint);
}

// Logs the failure with what to look at, reports it, and shows it on the desk
// at its step with the advice for its cause.
void showFailure(const runParts& parts, const startFailure& failure, desk& d, const layout& l,
                 const hubPorts& ports, bool report = true) {
  failureCause cause = parts.diagnose ? parts.diagnose(failure, l, ports) : failureCause{};
  std::string said = cause.logHint;
  if (!cause.advice.reference.empty()) said += " [" + cause.advice.reference + "]";
  if (!report) {
    // The supervision's own line said what happened; this says what to look at.
    if (!said.empty()) logLine(said);
    d.fail(failure.step, failure.failureText, cause.advice, std::nullopt);
    return;
  }
  Error described = failure.error;
  if (!cause.logHint.empty()) described.text += "; ";
  described.text += said;
  logLine(described.text);
  bool sent = parts.reportFailure(failure.failureText, described, l);
  d.fail(failure.step, failure.failureText, cause.advice, sent);
}

void stopHub(const std::function<void()>& closeServer, const runParts& parts, const layout& l) {
  logLine("stopping");
  closeServer();
  parts.stopServices(l);
}

void storeActiveLayout(const layout& l) {
  std::lock_guard lock(activeLayoutMutex);
  if (!activeLayoutValue) activeLayoutValue = l;
}

std::string takeRestartDetail() {
  std::lock_guard lock(restartDetailMutex);
  return std::exchange(restartDetail, "");
}

// What ended the running hub: a stop (or a signal), a restart request, or a
// service given up on.
enum class runningEnd { stop, restart, gaveUp };
struct runningOutcome {
  runningEnd end;
  std::optional<startFailure> failure;
};

// Keeps the services up until a stop request, a signal, a restart request or
// a give-up. After an update's stop the watch has ended by itself; a restart
// request then ends the wait.
runningOutcome superviseUntilStop(const runParts& parts, std::vector<supervisedService> services,
                                  unsigned long stopsSeen, std::shared_ptr<desk> d,
                                  const layout& l, RequestQueue& signals) {
  serviceEventSink send;
  if (parts.reportServiceEvent) {
    send = [report = parts.reportServiceEvent, l](
               const std::string& event, const std::string& message, const std::string& detail) {
      report(event, message, detail, l);
    };
  }
  serviceSupervisor supervisor(std::move(services), std::move(d), parts.supervision, send,
                               stopsSeen);
  auto taken = waitAny({&stopRequests, &signals, &supervisor.gaveUp(), &restartRequests});
  supervisor.stop();
  if (taken == 3u) return {runningEnd::restart, std::nullopt};
  if (taken != 2u) return {runningEnd::stop, std::nullopt};
  // A retry pressed while the hub ran is never acted on; only one pressed
  // after this failure is.
  retryRequests.take();
  return {runningEnd::gaveUp, supervisor.failure()};
}

void announceRunning(const runParts& parts, std::shared_ptr<desk> d, const layout& l,
                     const hubPorts& ports) {
  storeActiveLayout(l);
  std::thread([advertise = parts.advertise, port = ports.hub] { advertise(port); }).detach();
  std::thread([watch = parts.watchUpdates, d, l] { watch(d, l); }).detach();
  logLine("Zorvin hub is ready at " + parts.lanURL(ports.hub));
  logLine(
      "Other computers in the clinic open that address. This machine can also use "
      "http://127.0.0.1:" + std::to_string(ports.hub));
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
  auto d = std::make_shared<desk>("starting", "device", OPENING_DETAIL,
                                  [lanURL = parts.lanURL] { return lanURL(readPorts().hub); });

  auto server = parts.openFrontDoor(ports, d);
  if (!server) return withHint(server.error(), ports);
  const std::function<void()> closeServer = *server;

  std::thread([redirect = parts.redirectClinicPort, port = ports.hub] { redirect(port); }).detach();
  waitListen(ports.hub);
  parts.openDesk(ports.hub);
  RequestQueue& signals = registerSignalQueue();

  bool announced = false;
  // A failed update exchange's detail, shown once the services are up again.
  std::optional<std::string> updateDetail;
  for (;;) {
    std::vector<supervisedService> services;
    auto failure = runStartSequence(parts.startSequence(l, ports), *d, &services);
    if (failure) {
      showFailure(parts, *failure, *d, l, ports);
    } else {
      // An update may stop the services as soon as "running" shows, before
      // the watch begins: it must not bring them back then either.
      unsigned long stopsSeen = stopAllCount();
      d->set("running", "");
      if (updateDetail) d->finishUpdate(*std::exchange(updateDetail, std::nullopt));
      if (!announced) announceRunning(parts, d, l, ports);
      announced = true;
      auto outcome = superviseUntilStop(parts, std::move(services), stopsSeen, d, l, signals);
      if (outcome.end == runningEnd::stop) {
        stopHub(closeServer, parts, l);
        return success();
      }
      if (outcome.end == runningEnd::restart) {
        // The installer stopped the services already: the same start
        // sequence, its children tracked afresh and supervised again.
        updateDetail = takeRestartDetail();
        forgetChildren();
        continue;
      }
      // The supervision has logged and reported the give-up; the desk shows
      // it with what the hub can tell of its cause.
      showFailure(parts, *outcome.failure, *d, l, ports, false);
    }

    // A restart request while the services are down counts as a retry.
    auto taken = waitAny({&stopRequests, &signals, &retryRequests, &restartRequests});
    if (taken != 2u && taken != 3u) {
      stopHub(closeServer, parts, l);
      return success();
    }
    if (taken == 3u) updateDetail = takeRestartDetail();
    parts.stopServices(l);
    forgetChildren();
  }
}

}  // namespace zorvin
