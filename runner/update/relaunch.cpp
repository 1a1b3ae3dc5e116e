#include "update/relaunch.h"

#include <cstdlib>

#include "base/spawn.h"
#include "update/revert.h"

namespace zorvin {

Result<pid_t> startWatcher(const std::string& oldProgram, const std::string& recordPath) {
  return spawnProcess(Command{.program = oldProgram,
                              .args = {std::string(WATCH_RELAUNCH_COMMAND), recordPath},
                              .newProcessGroup = true});
}

void relaunch(const std::string& oldProgram, const std::string& recordPath) {
  (void)startWatcher(oldProgram, recordPath);
  // At once: no static destructors while the front door's and the children's
  // threads still run.
  std::_Exit(0);
}

}  // namespace zorvin
