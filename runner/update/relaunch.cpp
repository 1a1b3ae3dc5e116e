#include "update/relaunch.h"

#include <cstdlib>

#include "base/spawn.h"

namespace zorvin {

void relaunch(const std::string& bundle) {
  std::string script = "sleep " + std::to_string(RELAUNCH_DELAY.count()) + "; open \"$1\"";
  Command shell{.program = "/bin/sh",
                .args = {"-c", script, "zorvin-relaunch", bundle},
                .newProcessGroup = true};
  (void)spawnProcess(shell);
  // At once: no static destructors while the front door's and the children's
  // threads still run.
  std::_Exit(0);
}

}  // namespace zorvin
