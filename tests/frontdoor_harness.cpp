// A test-only program that serves the front door on a port of the caller's
// choosing, with a desk that the caller scripts through standard input, one
// JSON object a line:
//   {"op":"set","phase":"running","detail":""}
//   {"op":"step","step":"data","detail":"..."}
//   {"op":"offer","version":"...","url":"...","signature":"..."}
//   {"op":"finish","detail":"..."}    ends an update that did not install
//   {"op":"fail","step":"clinic","detail":"...","advice":"...","reference":"...","sent":true}
//   {"op":"trouble","step":"database","detail":"..."}   a service down while running
//   {"op":"failOnRetry","step":"database","detail":"..."}   each retry starts again
//        and fails at once, as a start whose stage fails within a second does
//   {"op":"track","program":"sleep","args":["60"]}    a tracked child
//   {"op":"advertise"}
//   {"op":"close"}                                   closes the server
// It prints "listening <port>" once it serves, "ok" after each line it
// carried out, and "update started" when the update task runs: the task marks
// the installation as under way, as the installer does first, and goes no
// further. It ends when standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/children.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "frontdoor/clinic_port.h"
#include "frontdoor/front_door.h"
#include "frontdoor/network.h"

namespace {

using namespace zorvin;

struct arguments {
  int port = 0;
  int threads = defaultServeThreads();
  int clinicPort = 0;
  std::size_t upstreamIdle = UPSTREAM_IDLE_CONNECTIONS;
  std::string api, web, rest;
};

arguments parse(int argc, char** argv) {
  arguments parsed;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--port") parsed.port = std::stoi(value);
    if (name == "--threads") parsed.threads = std::stoi(value);
    if (name == "--clinic-port") parsed.clinicPort = std::stoi(value);
    if (name == "--upstream-idle") parsed.upstreamIdle = std::stoul(value);
    if (name == "--api") parsed.api = value;
    if (name == "--web") parsed.web = value;
    if (name == "--rest") parsed.rest = value;
  }
  return parsed;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// The phase that the status document names so.
deskPhase phaseNamed(const std::string& text) {
  for (deskPhase phase : {deskPhase::starting, deskPhase::running, deskPhase::error}) {
    if (text == phaseText(phase)) return phase;
  }
  say("unknown phase " + text);
  return deskPhase::starting;
}

// Takes every retry request from now on: the desk starts again at "device"
// and fails at the step, as the run loop does with a stage that fails at once.
bool retriesTaken = false;

void failOnRetry(std::shared_ptr<desk> d, std::string step, std::string detail) {
  retriesTaken = true;
  std::thread([d, step, detail] {
    for (;;) {
      retryRequests.wait();
      d->setStep(FIRST_STEP, "جاري تشغيل Zorvin على هذا الجهاز");
      d->fail(step, detail, {}, false);
      say("retried");
    }
  }).detach();
}

void carryOut(const nlohmann::json& command, const std::shared_ptr<desk>& shared,
              frontDoorServer& server) {
  desk& d = *shared;
  std::string op = command.value("op", "");
  if (op == "fail") {
    std::optional<bool> sent;
    if (command.contains("sent")) sent = command["sent"].get<bool>();
    d.fail(command.value("step", ""), command.value("detail", ""),
           {command.value("advice", ""), command.value("reference", "")}, sent);
  }
  if (op == "trouble") d.setRunningDetail(command["detail"], command["step"]);
  if (op == "failOnRetry") failOnRetry(shared, command["step"], command["detail"]);
  if (op == "set") d.set(phaseNamed(command["phase"]), command["detail"]);
  if (op == "step") d.setStep(command["step"], command["detail"]);
  if (op == "offer") d.offer(command["version"], command["url"], command["signature"]);
  if (op == "finish") d.finishUpdate(command["detail"]);
  if (op == "advertise") advertise(server.port());
  if (op == "close") server.close();
  if (op == "track") {
    auto child = track(Command{.program = command["program"], .args = command["args"]});
    if (!child) say("track: " + child.error().text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  arguments args = parse(argc, argv);
  auto d = std::make_shared<desk>(deskPhase::starting, "device", "جاري تشغيل Zorvin على هذا الجهاز",
                                  [] { return lanURL(readPorts().hub); });
  auto server = frontDoorServer::listen(args.port, args.threads);
  if (!server) {
    std::cerr << server.error().text << std::endl;
    return 1;
  }
  frontDoorOptions options{.applyUpdate =
                               [](desk& updating) {
                                 if (updating.markUpdating()) say("update started");
                               },
                           .upstreamIdleConnections = args.upstreamIdle};
  (*server)->serve(newFrontDoor(args.api, args.web, args.rest, d, options));
  if (args.clinicPort != 0) {
    int hubPort = (*server)->port();
    std::thread([port = args.clinicPort, hubPort] { redirectClinicPort(port, hubPort); }).detach();
  }
  say("listening " + std::to_string((*server)->port()));
  std::string line;
  while (std::getline(std::cin, line)) {
    carryOut(nlohmann::json::parse(line), d, **server);
    say("ok");
  }
  (*server)->close();
  // The retry taker waits on the process-wide queue for good: ending the
  // process would first wait for it in the queue's destructor.
  if (retriesTaken) {
    std::cout.flush();
    ::_exit(0);
  }
  return 0;
}
