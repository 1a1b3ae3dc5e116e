#include "frontdoor/front_door.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/cpu_count.h"
#include "base/file_limit.h"
#include "base/log.h"
#include "core/children.h"
#include "core/listener_check.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "frontdoor/local_caller.h"
#include "frontdoor/proxy.h"
#include "frontdoor/request_guard.h"
#include "frontdoor/routing.h"
#include "http/answers.h"
#include "http/server_core.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

// How long a stop from the desk gives the run loop before the process ends.
constexpr auto DELAYED_KILL_WAIT = 3s;

// Kills every tracked child and ends the process 3 s after a desk stop,
// whatever the run loop does meanwhile; what is no tracked child is ended by
// `beforeExit` first.
void startDelayedKill(const std::function<void()>& beforeExit) {
  std::thread([beforeExit] {
    std::this_thread::sleep_for(DELAYED_KILL_WAIT);
    for (const auto& child : childrenSnapshot()) child->signal(SIGKILL);
    if (beforeExit) beforeExit();
    std::_Exit(0);
  }).detach();
}

// The hub's name as the clinic set it ("ZORVIN_HUB_HOST"), without a port.
std::string configuredHubName() {
  std::string name = textSetting("ZORVIN_HUB_HOST");
  auto colon = name.rfind(':');
  if (colon != std::string::npos && name.find(']', colon) == std::string::npos) name.erase(colon);
  return name;
}

httpAnswer accepted() {
  return {202, {}, ""};
}

answerRecord* recordOf(const frontDoorOptions& options, answerRecord upstreamAnswers::*service) {
  return options.answers ? &(*options.answers.*service) : nullptr;
}

}  // namespace

class frontDoor : public requestHandler {
 public:
  frontDoor(const std::string& apiURL, const std::string& webURL, const std::string& restURL,
            std::shared_ptr<desk> d, frontDoorOptions options)
      : api_(apiURL, options.upstreamIdleConnections, options.checkedListenersOnly,
             recordOf(options, &upstreamAnswers::api)),
        web_(webURL, options.upstreamIdleConnections, options.checkedListenersOnly,
             recordOf(options, &upstreamAnswers::web)),
        rest_(restURL, options.upstreamIdleConnections, options.checkedListenersOnly,
              recordOf(options, &upstreamAnswers::rest)),
        desk_(std::move(d)),
        options_(std::move(options)),
        configuredHost_(configuredHubName()) {}

  awaitable<bool> handle(clientConnection& client, requestParser& parser) override {
    requestFacts facts = factsOf(parser);
    const auto& request = parser.get();
    auto url = parseRequestTarget(request.target());
    if (!url) {
      facts.keepAlive = false;
      httpAnswer bad = errorAnswer(400, "400 Bad Request");
      bool keep = co_await sendAnswer(client, parser, facts, bad);
      co_return keep;
    }
    routeAction action =
        routeRequest(request.method_string(), url->path, request[http::field::accept]);
    browserFacts browser{request[http::field::host], request[http::field::origin],
                         request["Sec-Fetch-Site"]};
    browser.upgrade = !browser.origin.empty() && request.count(http::field::upgrade) > 0;
    browser.configuredHost = configuredHost_;
    guardVerdict verdict = guardRequest(action, browser);
    if (verdict != guardVerdict::allowed) {
      httpAnswer refused = verdict == guardVerdict::misdirected
                               ? errorAnswer(421, MISDIRECTED_MESSAGE)
                               : errorAnswer(403, CROSS_SITE_MESSAGE);
      bool keep = co_await sendAnswer(client, parser, facts, refused);
      co_return keep;
    }
    if (localOnly(action) && !callerIsOwnUserHere(client)) {
      httpAnswer refused = errorAnswer(403, refusalMessage(action));
      bool keep = co_await sendAnswer(client, parser, facts, refused);
      co_return keep;
    }
    if (const reverseProxy* upstream = proxyFor(action)) {
      rewriteForUpstream(action, *url);
      bool keep = co_await upstream->forward(client, parser, facts, *url);
      co_return keep;
    }
    // The backup list is for the hub's own user on this computer, as the
    // restore is; only that answer pays for the socket owner's lookup.
    bool ownUserHere = action == routeAction::backups && callerIsOwnUserHere(client);
    httpAnswer answer = answerFor(action, *url, request.method_string(), ownUserHere);
    bool keep = co_await sendAnswer(client, parser, facts, answer);
    co_return keep;
  }

 private:
  // A null result means the hub answers by itself. A new upstream action needs a case here, or
  // handle falls through to answerFor and its 404.
  const reverseProxy* proxyFor(routeAction action) const {
    switch (action) {
      case routeAction::api:
        return &api_;
      case routeAction::web:
        return &web_;
      case routeAction::rest:
        return &rest_;
      default:
        return nullptr;
    }
  }

  // The answers of the hub's own rows.
  httpAnswer answerFor(routeAction action, const requestURL& url, std::string_view method,
                       bool thisComputer) {
    const std::string& path = url.path;
    switch (action) {
      case routeAction::redirectToLogin:
        return redirectAnswer(302, "/login", method);
      case routeAction::deskPage:
        return pageAnswer();
      case routeAction::deskStatus:
        return statusAnswer(*desk_);
      case routeAction::deskAsset:
        return assetAnswer(path);
      case routeAction::retry:
        retryRequests.offer();
        return accepted();
      case routeAction::stop:
        stopRequests.offer();
        startDelayedKill(options_.beforeExit);
        return accepted();
      case routeAction::update:
        return startUpdate();
      case routeAction::backups:
        if (!options_.backupStatus) break;
        return jsonAnswer(options_.backupStatus(thisComputer));
      case routeAction::backUpNow:
        if (!options_.backUpNow) break;
        return options_.backUpNow() ? accepted()
                                    : errorAnswer(409, "a backup or restore is running");
      case routeAction::restore:
        return startRestore(url.rawQuery);
      default:
        break;
    }
    return errorAnswer(404, "404 page not found");
  }

  // The query is "name=" and a backup's name, which needs no escaping.
  httpAnswer startRestore(std::string_view query) {
    constexpr std::string_view NAME = "name=";
    if (!options_.restore || !query.starts_with(NAME)) return errorAnswer(404, "no such backup");
    int status = options_.restore(std::string(query.substr(NAME.size())), *desk_);
    if (status == 202) return accepted();
    return errorAnswer(status, status == 409 ? "a backup or restore is running" : "no such backup");
  }

  httpAnswer startUpdate() {
    if (desk_->pendingURL().empty()) return errorAnswer(409, "no update");
    if (options_.applyUpdate) {
      // The thread owns copies of the function and the desk pointer, so the detached update does
      // not depend on this handler staying alive.
      std::thread([apply = options_.applyUpdate, d = desk_] { apply(*d); }).detach();
    }
    return accepted();
  }

  const reverseProxy api_;
  const reverseProxy web_;
  const reverseProxy rest_;
  const std::shared_ptr<desk> desk_;
  const frontDoorOptions options_;
  const std::string configuredHost_;
};

std::shared_ptr<frontDoor> newFrontDoor(const std::string& apiURL, const std::string& webURL,
                                        const std::string& restURL, std::shared_ptr<desk> d,
                                        frontDoorOptions options) {
  return std::make_shared<frontDoor>(apiURL, webURL, restURL, std::move(d), std::move(options));
}

int defaultServeThreads() {
  // 16 usable processors give 4 threads and 2 give 2; a count below 1 becomes 1, so there is a
  // thread to serve on.
  return std::clamp(usableProcessors(), 1, FRONT_DOOR_MAX_THREADS);
}

frontDoorServer::frontDoorServer(std::unique_ptr<serverCore> core) : core_(std::move(core)) {}

// Defaulted here because the header only declares serverCore, and unique_ptr needs the complete
// type to delete it.
frontDoorServer::~frontDoorServer() = default;

Result<std::unique_ptr<frontDoorServer>> frontDoorServer::listen(int port, int threads) {
  // Every client holds a descriptor, and one more for its upstream while a
  // request passes: the usual soft limit runs out at a few hundred clients.
  // The hub serves on with the old limit when it cannot be raised.
  auto limit = raiseOpenFileLimit();
  if (!limit) logLine("front door: open file limit: " + limit.error().text);
  auto core = serverCore::listen("::", port, threads);
  if (!core) {
    // Who took the port is what the person at the computer needs to know.
    Status free = checkPortFree(port);
    std::string holder = free ? "" : " (" + free.error().text + ")";
    return makeError("listen :" + std::to_string(port) + ": " + core.error().text + holder);
  }
  return std::unique_ptr<frontDoorServer>(new frontDoorServer(std::move(*core)));
}

void frontDoorServer::serve(std::shared_ptr<frontDoor> door) {
  core_->start(std::move(door));
}

void frontDoorServer::close() {
  core_->close();
}

int frontDoorServer::port() const {
  return core_->port();
}

}  // namespace zorvin
