// The little process-wide state that several subsystems share, created once
// on the main thread before any other task exists.
#pragma once

#include "base/request_queue.h"

namespace zorvin {

// A pending item asks the run loop to stop the hub.
extern RequestQueue stopRequests;
// A pending item asks the run loop to run the start sequence again.
extern RequestQueue retryRequests;
// A token: whoever puts an item in may run the one update.
extern RequestQueue updateSlot;

// Where the standard output and standard error of every tracked child go: the
// program's standard output unless a launch mode switched it to a file.
int childOutput();
void setChildOutput(int fd);

}  // namespace zorvin
