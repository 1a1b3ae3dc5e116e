/*
 * Sorts the backups newest first, collects the names to keep in one set and returns the rest. A
 * backup can be the newest of its day, week and month at once, and the set then holds it once.
 */
#include "backup/retention.h"

#include <algorithm>
#include <set>

namespace zorvin {
namespace {

std::string localKey(std::time_t t, const char* format) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// Keeps the newest backup of each of the first `count` periods that have one,
// the backups given newest first.
void keepNewestPerPeriod(const std::vector<const backupFacts*>& newestFirst, const char* format,
                         int count, std::set<std::string>* kept) {
  // Periods without a backup do not count. With a count of 2 and backups on the 9th at 14:00, the
  // 9th at 02:00 and the 5th, the first and the last are kept.
  std::set<std::string> periods;
  for (const backupFacts* b : newestFirst) {
    if (static_cast<int>(periods.size()) == count) return;
    if (periods.insert(localKey(b->taken, format)).second) kept->insert(b->name);
  }
}

}  // namespace

std::vector<std::string> backupsToRemove(std::vector<backupFacts> backups) {
  std::ranges::sort(backups, [](const backupFacts& a, const backupFacts& b) {
    return a.taken != b.taken ? a.taken > b.taken : a.name > b.name;
  });
  // These point into `backups`, which must not be reordered or resized from here on.
  std::vector<const backupFacts*> verified;
  std::vector<const backupFacts*> beforeUpdate;
  for (const backupFacts& b : backups) {
    if (b.verified) verified.push_back(&b);
    if (b.beforeUpdate) beforeUpdate.push_back(&b);
  }
  std::set<std::string> kept;
  keepNewestPerPeriod(verified, "%Y-%m-%d", DAILY_BACKUPS_KEPT, &kept);
  // %G is the year the ISO week belongs to: 30 December 2024 gives "2025-01", where %Y would give
  // "2024-01" and merge it with the January before.
  keepNewestPerPeriod(verified, "%G-%V", WEEKLY_BACKUPS_KEPT, &kept);
  keepNewestPerPeriod(verified, "%Y-%m", MONTHLY_BACKUPS_KEPT, &kept);
  for (size_t i = 0; i < beforeUpdate.size() && i < BEFORE_UPDATE_BACKUPS_KEPT; ++i) {
    kept.insert(beforeUpdate[i]->name);
  }
  std::time_t newestVerified = verified.empty() ? 0 : verified.front()->taken;
  std::vector<std::string> removed;
  for (auto b = backups.rbegin(); b != backups.rend(); ++b) {
    // With nothing verified every backup counts as newer, so none is removed.
    bool newerThanVerified = verified.empty() || b->taken > newestVerified;
    if (!kept.contains(b->name) && !newerThanVerified) removed.push_back(b->name);
  }
  return removed;
}

}  // namespace zorvin
