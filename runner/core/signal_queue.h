// SIGINT and SIGTERM as items of a capacity-1 queue, so that the run loop can
// wait for a signal together with its request queues.
#pragma once

#include "base/request_queue.h"

namespace zorvin {

// Registers the two signals on the first call (never withdrawn) and gives the
// queue they arrive on; further signals are dropped while one is pending.
RequestQueue& registerSignalQueue();

}  // namespace zorvin
