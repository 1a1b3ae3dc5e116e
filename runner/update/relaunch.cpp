#include "update/relaunch.h"

#include <cstdlib>

#include "base/spawn.h"
#include "update/revert.h"

namespace zorvin {

Result<pid_t> startWatcher(const std::string& oldProgram, std::string_view command,
                           const std::string& recordPath) {
  return spawnProcess(Command{.program = oldProgram,
                              .args = {std::string(command), recordPath},
                              .newProcessGroup = true});
}

void relaunch(const std::string& oldProgram, const std::string& recordPath) {
  (void)startWatcher(oldProgram, WATCH_RELAUNCH_COMMAND, recordPath);
  // At once: no static destructors while the front door's and the children's
  // threads still run.
  std::_Exit(0);
}

}  // namespace zorvin
