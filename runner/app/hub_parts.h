// The hub's own parts of the run loop: the front door, the network presence,
// the status window, the start sequence's nine stages, the failure report and
// the update watcher.
#pragma once

#include "app/run_loop.h"
#include "base/result.h"

namespace zorvin {

runParts hubRunParts();

// runWith(hubRunParts()): returns when the hub has stopped; an error means
// that it did not start (layout, data directory or hub port).
Status run();

}  // namespace zorvin
