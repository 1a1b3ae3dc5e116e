// The hub itself: resolve the installation, open the front door, run the
// start sequence and stay until told to stop.
#pragma once

#include "base/result.h"

namespace zorvin {

// Returns when the hub has stopped; an error means that it did not start
// (layout, data directory or hub port).
Status run();

}  // namespace zorvin
