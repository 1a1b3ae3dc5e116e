// The backups of a running hub: soon after the start when the newest good
// one is older than a day, then every night.
#pragma once

#include <chrono>

#include "backup/keeper.h"

namespace zorvin {

// How often the waiting task looks at the clock, so that a computer that
// slept or had its clock set still backs up near the hour.
inline constexpr std::chrono::minutes BACKUP_CLOCK_CHECK{1};

// Runs for the rest of the process: waits for each due time (nextBackupDue)
// and takes a backup then.
[[noreturn]] void keepBackingUp(const backupSite& site, const backupEventSink& report);

}  // namespace zorvin
