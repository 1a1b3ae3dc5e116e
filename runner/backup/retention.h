// Which backups stay: the newest of each of the last days, weeks and months
// that have a verified backup, the newest ones taken before an update, and
// whatever is newer than the newest verified backup (it may still verify, or
// be the only copy of the latest state). Pure, no I/O.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace zorvin {

inline constexpr int DAILY_BACKUPS_KEPT = 7;
inline constexpr int WEEKLY_BACKUPS_KEPT = 4;
inline constexpr int MONTHLY_BACKUPS_KEPT = 12;
inline constexpr int BEFORE_UPDATE_BACKUPS_KEPT = 2;

struct backupFacts {
  std::string name;
  std::time_t taken = 0;
  bool verified = false;
  bool beforeUpdate = false;
};

// The names of the backups to remove, oldest first. Days, weeks (ISO) and
// months are those of local time.
std::vector<std::string> backupsToRemove(std::vector<backupFacts> backups);

}  // namespace zorvin
