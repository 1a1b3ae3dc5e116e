// Runs named start stages on their own, the way the start sequence runs them,
// then stays until SIGINT or SIGTERM and stops everything with stopAll and
// stopCluster. The integration tests use it to exercise the services against a real cluster
// before the whole hub exists around them; the start benchmark uses its
// per-stage times.
//
//   zorvin-stage-harness STAGE...
//   STAGE: keys postgres localauth schema seal postgrest api web
//
// Layout and ports come from the environment as for "zorvin-hub run". Each
// stage writes "stage NAME ok MS" or "stage NAME failed: ERROR" on standard
// error; after the last one "ready". A failed stage stops everything and the
// program ends with status 1.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/children.h"
#include "core/layout.h"
#include "core/settings.h"
#include "db/cluster.h"
#include "db/keys.h"
#include "db/schema.h"
#include "db/seal.h"
#include "services/api.h"
#include "services/cloud.h"
#include "services/postgrest.h"
#include "services/web.h"

namespace zorvin {
namespace {

using Operation = std::function<Status(const layout&, const hubPorts&)>;

const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      {"keys", [](const layout& l, const hubPorts&) { return ensureKey(l.data); }},
      {"postgres", [](const layout& l, const hubPorts& p) { return startPostgres(p.pg, l); }},
      {"localauth", [](const layout& l, const hubPorts& p) { return ensureLocalAuth(p.pg, l); }},
      {"schema", [](const layout& l, const hubPorts& p) { return ensureSchema(p.pg, l); }},
      {"seal", [](const layout& l, const hubPorts& p) { return sealDatabase(p.pg, l); }},
      {"postgrest",
       [](const layout& l, const hubPorts& p) { return startPostgREST(p.pg, p.rest, l); }},
      {"api",
       [](const layout& l, const hubPorts& p) {
         cloudSettings cloud = cloudFromEnv(l);
         return startAPI(p.api, p.hub, p.pg, cloud.url, cloud.anonKey, l);
       }},
      {"web", [](const layout& l, const hubPorts& p) { return startWeb(p.web, p.hub, l); }},
  };
  return table;
}

int waitForSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  sigwait(&signals, &received);
  return received;
}

int runStages(int argc, char** argv) {
  recordStartPaths();
  // Blocked before any thread exists, so that sigwait sees them; children
  // start with a clean signal mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto found = findLayout();
  if (!found) {
    logLine(found.error().text);
    return 1;
  }
  const layout l = *found;
  if (Status made = makeDirs(l.data, 0700); !made) {
    logLine(made.error().text);
    return 1;
  }
  const hubPorts ports = readPorts();
  for (int i = 1; i < argc; ++i) {
    auto operation = operations().find(argv[i]);
    if (operation == operations().end()) {
      logLine(std::string("unknown stage ") + argv[i]);
      return 2;
    }
    auto started = std::chrono::steady_clock::now();
    Status status = operation->second(l, ports);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    if (!status) {
      logLine(std::string("stage ") + argv[i] + " failed: " + status.error().text);
      stopAll();
      stopCluster(l);
      return 1;
    }
    logLine(std::string("stage ") + argv[i] + " ok " + std::to_string(ms));
  }
  logLine("ready");
  waitForSignal();
  stopAll();
  stopCluster(l);
  return 0;
}

}  // namespace
}  // namespace zorvin

int main(int argc, char** argv) {
  return zorvin::runStages(argc, argv);
}
