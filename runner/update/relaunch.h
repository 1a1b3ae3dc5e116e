// Handing over to the new bundle: the system opens it once this process is gone.
#pragma once

#include <chrono>
#include <string>

namespace zorvin {

using namespace std::chrono_literals;

// How long the relaunch shell waits before it opens the bundle, so that the
// hub's port and the cluster are free by then.
inline constexpr auto RELAUNCH_DELAY = 2s;

// Starts "/bin/sh" in a new process group to open the bundle after the delay,
// the path passed as the script's first positional parameter, never inside
// its text; then ends the process with status 0. A failure to start the shell
// is ignored.
[[noreturn]] void relaunch(const std::string& bundle);

}  // namespace zorvin
