#include "update/relaunch.h"

#include <cstdlib>

#include "base/spawn.h"
#include "update/revert.h"

namespace zorvin {

void relaunch(const std::string& oldProgram, const std::string& recordPath) {
  Command watcher{.program = oldProgram,
                  .args = {std::string(WATCH_RELAUNCH_COMMAND), recordPath},
                  .newProcessGroup = true};
  (void)spawnProcess(watcher);
  // At once: no static destructors while the front door's and the children's
  // threads still run.
  std::_Exit(0);
}

}  // namespace zorvin
