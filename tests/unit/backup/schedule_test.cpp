/*
 * Checks when the next backup is due and when the lack of one is reported. Times are built in UTC
 * while the scheduler works in local time, so each expected value also tests the conversion: 02:00
 * local is 01:00 UTC. The current time is passed in, so no test waits or reads the clock.
 */
#include "backup/schedule.h"

#include <gtest/gtest.h>

#include "backup/time_zone.h"

namespace zorvin {
namespace {

std::time_t utc(int year, int month, int day, int hour, int minute = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return ::timegm(&t);
}

// The hours below are local hours of a zone an hour ahead of UTC all year.
class Schedule : public ::testing::Test {
  // In a POSIX TZ string the offset is what is added to local time to reach UTC, so -1 means one
  // hour ahead. No daylight saving rule is given.
  testing::TimeZoneGuard zone_{"TEST-1"};
};

TEST_F(Schedule, TheNextNightlyHourIsTwoOClockLocalAfterNow) {
  struct nightlyCase {
    std::time_t now;
    std::time_t next;
  };
  const nightlyCase cases[] = {
      {utc(2026, 6, 10, 0, 59), utc(2026, 6, 10, 1)},   // 01:59 local
      {utc(2026, 6, 10, 1), utc(2026, 6, 11, 1)},       // 02:00 local: the next night
      {utc(2026, 6, 10, 22), utc(2026, 6, 11, 1)},      // 23:00 local
      {utc(2026, 12, 31, 22), utc(2027, 1, 1, 1)},      // the year's last evening
      {utc(2028, 2, 28, 12), utc(2028, 2, 29, 1)},      // a leap day
  };
  for (const auto& c : cases) EXPECT_EQ(nextNightly(c.now), c.next) << c.now;
}

TEST_F(Schedule, AStartWithoutARecentGoodBackupBacksUpSoon) {
  const std::time_t now = utc(2026, 6, 10, 9);
  const std::time_t soon = now + 5 * 60;
  const std::time_t nightly = utc(2026, 6, 11, 1);
  struct dueCase {
    std::optional<std::time_t> newestGood;
    bool justStarted;
    std::time_t due;
  };
  // 25 and 23 hours lie on either side of the age at which a start calls for an early backup.
  // Without a start, even a missing backup waits for the night.
  const dueCase cases[] = {
      {std::nullopt, true, soon},
      {now - 25 * 3600, true, soon},
      {now - 23 * 3600, true, nightly},
      {std::nullopt, false, nightly},
      {now - 25 * 3600, false, nightly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextBackupDue(now, c.newestGood, c.justStarted), c.due)
        << c.justStarted << " " << c.newestGood.value_or(0);
  }
}

TEST_F(Schedule, TheDeskWarnsWhenNoVerifiedBackupIsYoungerThanTwoDays) {
  const std::time_t now = utc(2026, 6, 10, 9);
  EXPECT_TRUE(backupOverdue(now, std::nullopt));
  // 47 and 49 hours bracket the limit of 48.
  EXPECT_FALSE(backupOverdue(now, now - 47 * 3600));
  EXPECT_TRUE(backupOverdue(now, now - 49 * 3600));
}

}  // namespace
}  // namespace zorvin
