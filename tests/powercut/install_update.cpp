// An update's installation as the running hub does it, for the power-cut
// tests: download, signature, unpacking, install record, exchange and the
// relaunch, whose watcher is the hub's own program in the previous bundle.
// The driver lies in the bundle beside that program, so that the running
// bundle is its own; there are no services to stop.
//
//   zorvin-install-update DATA_DIR VERSION URL SIGNATURE HEALTH_MS
//
// Returns only when the installation failed (status 1, the desk printed).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/paths.h"
#include "core/desk.h"
#include "core/settings.h"
#include "update/extract.h"
#include "update/install.h"
#include "update/relaunch.h"
#include "update/verify.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: install-update DATA_DIR VERSION URL SIGNATURE HEALTH_MS\n");
    return 2;
  }
  zorvin::recordStartPaths();
  zorvin::trustUpdateKey(TEST_UPDATE_PUBLIC_KEY);
  ::signal(SIGPIPE, SIG_IGN);
  zorvin::desk d(zorvin::deskPhase::running, "ready", "");
  d.offer(argv[2], argv[3], argv[4]);
  zorvin::installActions actions{
      .stopServices = [] {},
      .restartServices = [](const std::string&) {},
      .relaunch =
          [](const std::string& oldProgram, const std::string& record) {
            std::string hubProgram = zorvin::baseName(zorvin::BUNDLE_PROGRAM);
            zorvin::relaunch(zorvin::joinPath({zorvin::dirName(oldProgram), hubProgram}), record);
          },
      .dataDir = argv[1],
      .hubPort = zorvin::readPorts().hub,
      .healthLimit = std::chrono::milliseconds(std::stoll(argv[5])),
  };
  zorvin::applyUpdateWith(d, actions);
  std::fprintf(stderr, "%s", d.status().c_str());
  return 1;
}
