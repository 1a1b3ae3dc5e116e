/*
 * Checks which backups are removed as a list grows and ages. The first test replays a year, adding
 * one backup a day and pruning after each, so that what is kept results from many small removals
 * and not from one large one. The second gives single lists with the exact names to remove. The
 * list entries hold a name, a time, whether the backup was verified and whether it was taken
 * before an update.
 */
#include "backup/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "backup/time_zone.h"

namespace zorvin {
namespace {

// Local time is UTC in these tests, so that the calendar below is exact.
class Retention : public ::testing::Test {
  testing::TimeZoneGuard zone_{"UTC"};
};

// struct tm counts years from 1900 and months from 0, hence the subtractions. timegm reads the
// fields as UTC whatever TZ says.
std::time_t at(int year, int month, int day, int hour = 2) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  return ::timegm(&t);
}

std::string dayName(std::time_t t) {
  char text[16];
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::strftime(text, sizeof text, "%m-%d", &utc);
  return text;
}

// Applies the removals to the list, as the hub does after each backup.
void prune(std::vector<backupFacts>* backups) {
  // Removal goes by name, so two entries with one name would both vanish. Month and day are enough
  // as a name while the test stays within one year.
  for (const std::string& name : backupsToRemove(*backups)) {
    std::erase_if(*backups, [&](const backupFacts& b) { return b.name == name; });
  }
}

std::set<std::string> names(const std::vector<backupFacts>& backups) {
  std::set<std::string> kept;
  for (const auto& b : backups) kept.insert(b.name);
  return kept;
}

TEST_F(Retention, AYearOfNightlyBackupsKeepsSevenDaysFourWeeksAndTwelveMonths) {
  std::vector<backupFacts> backups;
  for (std::time_t day = at(2026, 1, 1); day <= at(2026, 12, 31); day += 86400) {
    backups.push_back({dayName(day), day, true, false});
    prune(&backups);
  }
  // 2026-12-31 is a Thursday: its ISO week began on the 28th.
  std::set<std::string> expected = {
      "12-25", "12-26", "12-27", "12-28", "12-29", "12-30", "12-31",  // days
      "12-20", "12-13",                                                // weeks before
      "01-31", "02-28", "03-31", "04-30", "05-31", "06-30",            // months
      "07-31", "08-31", "09-30", "10-31", "11-30"};
  // Twenty names remain. 12-31 also serves as the newest of its week and of December, and 12-27, a
  // Sunday, as the newest of the week before, so only two more weeks and eleven more months add
  // names.
  EXPECT_EQ(names(backups), expected);
}

TEST_F(Retention, TheCasesAroundVerificationAndUpdates) {
  struct retentionCase {
    const char* what;
    std::vector<backupFacts> backups;
    std::vector<std::string> removed;
  };
  const std::time_t d = at(2026, 6, 10);
  const std::time_t hour = 3600;
  const retentionCase cases[] = {
      {"several on one day: the newest of it stays",
       {{"a", d, true, false}, {"b", d + hour, true, false}, {"c", d + 2 * hour, true, false}},
       {"a", "b"}},
      {"failed ones newer than the newest verified stay; older ones go",
       {{"old-failed", d, false, false},
        {"verified", d + hour, true, false},
        {"new-failed", d + 2 * hour, false, false},
        {"unverified", d + 3 * hour, false, false}},
       {"old-failed"}},
      {"the newest verified stays whatever its age",
       {{"verified", d - 400 * 86400, true, false}, {"failed", d, false, false}},
       {}},
      {"the two newest taken before an update stay",
       {{"u1", d, true, true},
        {"u2", d + hour, true, true},
        {"u3", d + 2 * hour, true, true},
        {"nightly", d + 3 * hour, true, false}},
       {"u1"}},
      {"nothing to remove", {}, {}},
  };
  for (const auto& c : cases) {
    // Vectors compare in order, so the removals must also come oldest first, "a" before "b".
    EXPECT_EQ(backupsToRemove(c.backups), c.removed) << c.what;
  }
}

}  // namespace
}  // namespace zorvin
