// Handing over to the new bundle: the old program, started from the previous
// bundle, opens it once this process is gone and watches that it comes up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// How long the relaunch watcher waits before it opens the bundle, so that the
// hub's port and the cluster are free by then.
inline constexpr std::chrono::seconds RELAUNCH_DELAY{2};

// Starts the old program with the command ("watch-relaunch" or
// "watch-relaunch-again") and the install record's path in a new process
// group, so that it outlives this process and stays untouched by signals
// sent to its group; gives its process, which the caller reaps. Errors:
// spawnProcess's.
Result<pid_t> startWatcher(const std::string& oldProgram, std::string_view command,
                           const std::string& recordPath);

// startWatcher with "watch-relaunch", then ends the process with status 0. A
// failure to start the watcher is ignored.
[[noreturn]] void relaunch(const std::string& oldProgram, const std::string& recordPath);

}  // namespace zorvin
