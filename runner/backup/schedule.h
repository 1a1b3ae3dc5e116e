// When the next backup is due: every night at a quiet hour, and soon after a
// start when the newest good backup is older than a day. Pure, no I/O.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

namespace zorvin {

// The local hour of the nightly backup.
inline constexpr int NIGHTLY_BACKUP_HOUR = 2;
// A newer good backup than this is enough at a start.
inline constexpr std::chrono::hours GOOD_BACKUP_AGE{24};
// How long after a start an overdue backup waits, so that the start itself
// and the first requests of the day go first.
inline constexpr std::chrono::minutes AFTER_START_BACKUP_DELAY{5};
// The desk warns when no verified backup is younger than this.
inline constexpr std::chrono::hours BACKUP_WARNING_AGE{48};

// The first NIGHTLY_BACKUP_HOUR:00 local time after `now`.
std::time_t nextNightly(std::time_t now);

// When the next backup is due. Just after a start, with no good backup or
// only one older than GOOD_BACKUP_AGE: AFTER_START_BACKUP_DELAY from now;
// otherwise the next nightly time.
std::time_t nextBackupDue(std::time_t now, std::optional<std::time_t> newestGood,
                          bool justStarted);

// Whether the desk warns: no verified backup, or none younger than
// BACKUP_WARNING_AGE.
bool backupOverdue(std::time_t now, std::optional<std::time_t> newestVerified);

}  // namespace zorvin
