/*
 * Runs the hub from finding its installation to its shutdown. runWith opens the front door before
 * the services, so the desk can show progress or a failure while bringUp works through the stages.
 * After that the main loop sleeps on request queues: a stop request or signal ends the hub, and
 * restartServices makes it bring the services up again. The subsystems come in through runParts,
 * and the layout is shared with other threads by way of a mutex-guarded copy.
 */
#include "core/run_loop.h"

#include <charconv>
#include <mutex>
#include <thread>
#include <utility>

#include "base/envlist.h"
#include "base/files.h"
#include "base/log.h"
#include "base/tcp.h"
#include "core/children.h"
#include "core/process_state.h"
#include "core/signal_queue.h"
#include "frontdoor/desk.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

inline constexpr int DEFAULT_HUB_PORT = 8080;
inline constexpr int DEFAULT_PG_PORT = 54322;
inline constexpr int DEFAULT_API_PORT = 8210;
inline constexpr int DEFAULT_WEB_PORT = 3219;
inline constexpr int DEFAULT_REST_PORT = 3211;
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
  // The deadline is tested only between tries, so the wait can overrun by one connect and one
  // pause, about 300 ms. Running out of time is not reported; the caller carries on either way.
  auto deadline = std::chrono::steady_clock::now() + WAIT_LISTEN_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcpConnects("127.0.0.1", hubPort, WAIT_LISTEN_CONNECT_TIMEOUT)) return;
    std::this_thread::sleep_for(WAIT_LISTEN_INTERVAL);
  }
}

// Runs the stages in order; gives the failed stage's failure text and error.
std::optional<std::pair<std::string, Error>> runStartSequence(
    const std::vector<startStage>& stages, desk& d) {
  for (const auto& stage : stages) {
    // A stage without a step name runs silently and leaves the previous step on the desk.
    if (!stage.step.empty()) d.setStep(stage.step, stage.progress);
    if (Status status = stage.operation(); !status) {
      return std::make_pair(stage.failureText, status.error());
    }
  }
  return std::nullopt;
}

void stopHub(const std::function<void()>& closeServer, const layout& l) {
  logLine("stopping");
  // The front door closes before the services behind it are stopped.
  closeServer();
  stopAll(l);
}

void storeActiveLayout(const layout& l) {
  std::lock_guard lock(activeLayoutMutex);
  // Only the first call stores; later ones leave the value as it is.
  if (!activeLayoutValue) activeLayoutValue = l;
}

// Runs the start sequence until it succeeds; a failure waits for a retry.
// False when a stop request or a signal ended the hub instead.
bool bringUp(const runParts& parts, const layout& l, const hubPorts& ports, desk& d,
             const std::function<void()>& closeServer, RequestQueue& signals) {
  for (;;) {
    // The stages are requested anew for each attempt, so a retry starts again from the first one
    // and not from the one that failed.
    auto failure = runStartSequence(parts.startSequence(l, ports), d);
    if (!failure) return true;
    const auto& [failureText, error] = *failure;
    logLine(error.text);
    parts.reportFailure(failureText, error, l);
    d.set("error", failureText);

    auto taken = waitAny({&stopRequests, &signals, &retryRequests});
    // The result is the position in the list above: 0 is a stop request, 1 a signal, 2 a retry.
    // Reordering the queues changes what this test means.
    if (taken != 2u) {
      stopHub(closeServer, l);
      return false;
    }
    // Stopping must come before forgetting, because stopAll reaches the children through the list
    // that forgetChildren empties.
    stopAll(l);
    forgetChildren();
  }
}

std::string takeRestartDetail() {
  std::lock_guard lock(restartDetailMutex);
  // Taking the text also clears it, so one update's message cannot turn up again after a later
  // restart.
  return std::exchange(restartDetail, "");
}

}  // namespace

void restartServices(const std::string& updateDetail) {
  {
    std::lock_guard lock(restartDetailMutex);
    restartDetail = updateDetail;
  }
  // Offered only after the detail is stored, so the loop finds the text when it wakes. If two
  // calls come before that, the later detail replaces the earlier.
  restartRequests.offer();
}

std::optional<layout> activeLayout() {
  std::lock_guard lock(activeLayoutMutex);
  return activeLayoutValue;
}

int envInt(const char* name, int fallback) {
  std::string text = envValue(name);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++first;  // from_chars takes "-" but not "+"
  int value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc() || end != last) return fallback;
  return value;
}

hubPorts readPorts() {
  return {envInt("ZORVIN_HUB_PORT", DEFAULT_HUB_PORT), envInt("ZORVIN_PG_PORT", DEFAULT_PG_PORT),
          envInt("ZORVIN_API_PORT", DEFAULT_API_PORT), envInt("ZORVIN_WEB_PORT", DEFAULT_WEB_PORT),
          envInt("ZORVIN_REST_PORT", DEFAULT_REST_PORT)};
}

Status runWith(const runParts& parts) {
  auto found = findLayout();
  if (!found) return found.error();
  const layout l = *found;
  if (Status made = makeDirs(l.data, 0700); !made) return made;
  const hubPorts ports = readPorts();
  // Shared ownership, since the detached update watcher keeps using the desk on its own thread.
  auto d = std::make_shared<desk>("starting", "device", OPENING_DETAIL);

  auto server = parts.openFrontDoor(ports, d);
  if (!server) return server.error();
  const std::function<void()> closeServer = *server;

  // Detached threads can outlast this function, so they capture copies and no references to its
  // locals.
  std::thread([redirect = parts.redirectClinicPort, port = ports.hub] { redirect(port); }).detach();
  // Gives the front door time to answer before the desk is opened on its port.
  waitListen(ports.hub);
  parts.openDesk(ports.hub);
  RequestQueue& signals = registerSignalQueue();

  // On false bringUp has already stopped the hub, so stopHub must not run again here.
  if (!bringUp(parts, l, ports, *d, closeServer, signals)) return success();
  d->set("running", "");
  storeActiveLayout(l);
  std::thread([advertise = parts.advertise, port = ports.hub] { advertise(port); }).detach();
  std::thread([watch = parts.watchUpdates, d, l] { watch(d, l); }).detach();
  logLine("Zorvin hub is ready at " + parts.lanURL(ports.hub));
  logLine(
      "Other computers in the clinic open that address. This machine can also use "
      "http://127.0.0.1:" + std::to_string(ports.hub));

  // A failed update exchange stopped the services and asks for them again:
  // the same start sequence, its children tracked afresh.
  while (waitAny({&stopRequests, &signals, &restartRequests}) == 2u) {
    forgetChildren();
    // Held in a local until the services are up, because each stage with a step name overwrites
    // the desk's detail meanwhile.
    std::string detail = takeRestartDetail();
    if (!bringUp(parts, l, ports, *d, closeServer, signals)) return success();
    d->set("running", "");
    // Comes after set, which clears the detail; the other way round the update's message would be
    // lost.
    d->finishUpdate(detail);
  }
  stopHub(closeServer, l);
  return success();
}

}  // namespace zorvin
