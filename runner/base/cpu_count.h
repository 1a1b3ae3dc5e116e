// How many processors this process may run on.
#pragma once

namespace zorvin {

// The processors of the process's affinity mask where the system has one
// (a run pinned with taskset counts only its own), else those of the
// computer; at least 1.
int usableProcessors();

}  // namespace zorvin
