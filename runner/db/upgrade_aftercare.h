// What follows a database upgrade once the hub runs on the upgraded cluster:
// the planner's statistics rebuilt in the background, and the old cluster
// and the kept programs removed once the clinic has run on the new one for
// the keep period.
#pragma once

#include <chrono>

#include "core/layout.h"

namespace zorvin {

// Called each time the hub reaches "running". The first time after an
// upgrade it notes the time and starts vacuumdb --analyze-in-stages in the
// background (again at later starts until one run has finished). Once the
// upgraded clinic has run for keepPeriod since then, the old cluster, the
// kept programs and the record are removed: at once, or later by a
// background task while the hub runs. Failures are logged.
void afterClusterRuns(int port, const layout& l, std::chrono::seconds keepPeriod);

}  // namespace zorvin
