/*
 * Works out due times from the times passed in and the local time zone. The age limits are strict:
 * a backup exactly at the limit is not yet too old.
 */
#include "backup/schedule.h"

namespace zorvin {
namespace {

std::time_t seconds(std::chrono::seconds s) {
  return static_cast<std::time_t>(s.count());
}

}  // namespace

std::time_t nextNightly(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_hour = NIGHTLY_BACKUP_HOUR;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  std::time_t today = std::mktime(&local);
  // At 01:30 this gives 02:00 today; at 02:00:00 sharp it gives tomorrow, so a backup cannot fall
  // due again in the same second.
  if (today > now) return today;
  // mktime normalises the day after the month's last and the change of
  // daylight saving time.
  local.tm_mday += 1;
  // The first mktime may have moved the hour and has set the daylight saving flag for today, so
  // both are set afresh for tomorrow.
  local.tm_hour = NIGHTLY_BACKUP_HOUR;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

std::time_t nextBackupDue(std::time_t now, std::optional<std::time_t> newestGood,
                          bool justStarted) {
  bool stale = !newestGood || now - *newestGood > seconds(GOOD_BACKUP_AGE);
  if (justStarted && stale) return now + seconds(AFTER_START_BACKUP_DELAY);
  return nextNightly(now);
}

bool backupOverdue(std::time_t now, std::optional<std::time_t> newestVerified) {
  return !newestVerified || now - *newestVerified > seconds(BACKUP_WARNING_AGE);
}

}  // namespace zorvin
