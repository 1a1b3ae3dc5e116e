// Plays a running hub for the updater's process tests: it tracks one service,
// keeps a desk and runs the real watcher or installation, with only the waits
// shortened. Placed in an application bundle, a successful installation ends
// it through the real relaunch.
//
//   zorvin-update-driver look FEED...
//       prints the best offer of the feeds as one JSON line
//   zorvin-update-driver hub SERVICE PGCTL watch CHECKS
//       runs the watcher (waits of 0.3 s, 1 s, 0.5 s) for at most CHECKS checks
//   zorvin-update-driver hub SERVICE PGCTL install VERSION URL SIGNATURE [LIMIT [HEALTH]]
//       offers the update and installs it, downloading at most LIMIT bytes;
//       the relaunch watcher gives the new version HEALTH milliseconds
//   zorvin-update-driver watch-relaunch RECORD
//       the relaunch watcher, as the hub runs it
//   zorvin-update-driver hub SERVICE PGCTL door
//       serves the front door on a free port (printed as "port N") with the
//       installation behind "/desk/update", and runs the watcher, whose own
//       installation waits a minute
//
// In "hub" mode SERVICE is started as a tracked child, which creates the file
// SERVICE.ready once it handles the interrupt signal, and PGCTL stands for the
// cluster's pg_ctl; the desk's status is printed as "status: " lines.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "base/paths.h"
#include "build_settings.h"
#include "core/children.h"
#include "core/desk.h"
#include "core/settings.h"
#include "db/cluster.h"
#include "frontdoor/front_door.h"
#include "update/feeds.h"
#include "update/install.h"
#include "update/relaunch.h"
#include "update/revert.h"
#include "update/verify.h"
#include "update/watcher.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

constexpr int USAGE_STATUS = 2;
constexpr auto SERVICE_READY_LIMIT = 10s;
constexpr auto SERVICE_READY_POLL = 10ms;

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void printStatus(const desk& d) {
  std::string status = d.status();
  if (!status.empty() && status.back() == '\n') status.pop_back();
  printLine("status: " + status);
}

int look(const std::vector<std::string>& feeds) {
  updateOffer offer = lookForUpdateIn(feeds, hubVersion);
  printLine(writeJSON(
      {{"version", offer.version}, {"file_url", offer.fileURL}, {"signature", offer.signature}}));
  return 0;
}

// Starts the service and waits until it is ready to be stopped.
Status startFakeService(const std::string& program) {
  auto service = track(Command{.program = program});
  if (!service) return service.error();
  auto deadline = std::chrono::steady_clock::now() + SERVICE_READY_LIMIT;
  while (!isFile(program + ".ready")) {
    if (std::chrono::steady_clock::now() > deadline) return makeError("not ready");
    std::this_thread::sleep_for(SERVICE_READY_POLL);
  }
  return success();
}

struct fakeHub {
  std::string service;
  layout l;
  std::shared_ptr<desk> d = std::make_shared<desk>(deskPhase::running, "ready", "");
  installActions actions{
      .stopServices =
          [this] {
            stopAll();
            stopCluster(l);
          },
      .restartServices = [this](const std::string& detail) { restart(detail); },
      .relaunch = relaunch,
      .hubPort = readPorts().hub,
  };

  fakeHub(std::string program, const std::string& pgctl) : service(std::move(program)) {
    l.pgctl = pgctl;
    l.pgBin = dirName(pgctl);
    l.data = dirName(pgctl);
    actions.dataDir = l.data;
  }

  // Ends the service when the hub returns instead of relaunching.
  ~fakeHub() {
    for (const auto& child : childrenSnapshot()) child->signal(SIGKILL);
  }

  // What the run loop does when asked to bring the services back.
  void restart(const std::string& detail) {
    forgetChildren();
    std::remove((service + ".ready").c_str());
    if (auto started = startFakeService(service); !started) {
      printLine("service: " + started.error().text);
      return;
    }
    d->finishUpdate(detail);
  }
};

int watch(fakeHub& hub, int checks) {
  watchPlan plan = hubWatchPlan(runningHub{.dataDir = hub.l.data});
  plan.firstCheckDelay = 300ms;
  plan.checkInterval = 1000ms;
  plan.installDelay = 500ms;
  plan.install = [&hub](desk& d) {
    printStatus(d);
    applyUpdateWith(d, hub.actions);
  };
  plan.checks = checks;
  watchUpdatesWith(*hub.d, plan);
  printLine("watcher returned");
  printStatus(*hub.d);
  return 0;
}

// The upstream services are not needed: nothing listens on port 9 of the
// loopback interface, so proxied requests get 503.
constexpr const char* NO_UPSTREAM = "http://127.0.0.1:9";
constexpr auto DOOR_INSTALL_DELAY = 60s;

int door(fakeHub& hub) {
  auto server = frontDoorServer::listen(0);
  if (!server) {
    printLine(server.error().text);
    return 1;
  }
  frontDoorOptions options{.applyUpdate = [&hub](desk& d) { applyUpdateWith(d, hub.actions); }};
  (*server)->serve(newFrontDoor(NO_UPSTREAM, NO_UPSTREAM, NO_UPSTREAM, hub.d, options));
  printLine("port " + std::to_string((*server)->port()));
  watchPlan plan = hubWatchPlan(runningHub{.dataDir = hub.l.data});
  plan.firstCheckDelay = 300ms;
  plan.checkInterval = 1000ms;
  plan.installDelay = DOOR_INSTALL_DELAY;
  plan.install = [](desk&) { printLine("the watcher's own installation is due"); };
  plan.checks = 1;
  watchUpdatesWith(*hub.d, plan);
  (*server)->close();
  return 0;
}

int install(fakeHub& hub, const std::vector<std::string>& offer) {
  hub.d->offer(offer[0], offer[1], offer[2]);
  if (offer.size() > 3) hub.actions.sizeLimit = std::stoull(offer[3]);
  if (offer.size() > 4) hub.actions.healthLimit = std::chrono::milliseconds(std::stoll(offer[4]));
  applyUpdateWith(*hub.d, hub.actions);
  printStatus(*hub.d);
  return 0;
}

int runHub(const std::vector<std::string>& args) {
  if (args.size() < 3) return USAGE_STATUS;
  fakeHub hub(args[0], args[1]);
  if (auto started = startFakeService(args[0]); !started) {
    printLine("service: " + started.error().text);
    return 1;
  }
  if (args[2] == "door" && args.size() == 3) return door(hub);
  if (args[2] == "watch" && args.size() == 4) return watch(hub, std::stoi(args[3]));
  if (args[2] == "install" && args.size() >= 6 && args.size() <= 8) {
    return install(hub, {args.begin() + 3, args.end()});
  }
  return USAGE_STATUS;
}

}  // namespace
}  // namespace zorvin

int main(int argc, char** argv) {
  zorvin::recordStartPaths();
  zorvin::trustUpdateKey(TEST_UPDATE_PUBLIC_KEY);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return zorvin::USAGE_STATUS;
  std::string mode = args.front();
  args.erase(args.begin());
  if (mode == "look") return zorvin::look(args);
  if (mode == "hub") return zorvin::runHub(args);
  if (mode == zorvin::WATCH_RELAUNCH_COMMAND && args.size() == 1) {
    return zorvin::watchRelaunchCommand(args[0]);
  }
  return zorvin::USAGE_STATUS;
}
