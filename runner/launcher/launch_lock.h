// One launch at a time per cache directory: an exclusive lock on a file in
// the product directory (created when missing), which a launch that crashed
// or was killed never keeps.
#pragma once

#include "base/file_lock.h"

namespace zorvin {

inline constexpr const char* LAUNCH_LOCK_NAME = "launch.lock";

using launchLock = fileLock;

}  // namespace zorvin
