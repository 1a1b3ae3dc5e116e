// The hub itself: resolve the installation, open the front door, run the
// start sequence and stay until told to stop.
#pragma once

#include <optional>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// Returns when the hub has stopped; an error means that it did not start
// (layout, data directory or hub port).
Status run();

// The layout of the running hub, stored once when its start sequence first
// succeeded; none before that. The update installer stops the services with it.
std::optional<layout> activeLayout();

}  // namespace zorvin
