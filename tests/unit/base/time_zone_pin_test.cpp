#include "base/time_zone_pin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/envlist.h"
#include "base/spawn.h"

namespace zorvin {
namespace {

// Each case runs in a process of its own: a death test in the "threadsafe"
// style starts the test program again, and that process runs one thread
// unless the case starts another. A case ends the process with status 0 when
// every check holds, else with 1 after naming the check that failed.
class TimeZonePinTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::fflush(stderr);
  ::_exit(1);
}

std::string zoneVariable() {
  const char* value = std::getenv("TZ");
  return value == nullptr ? "(unset)" : value;
}

// Local times of a few instants and the instants of a few local times (the
// way a ZIP entry's MS-DOS time is converted), across the year's seasons.
std::vector<std::string> localConversions() {
  std::vector<std::string> seen;
  for (std::time_t at : {std::time_t{0}, std::time_t{1711846800}, std::time_t{1798761600}}) {
    std::tm local{};
    ::localtime_r(&at, &local);
    char text[64];
    std::strftime(text, sizeof text, "%F %T %z %Z", &local);
    seen.emplace_back(text);
  }
  for (int month : {0, 3, 6, 9}) {
    std::tm local{.tm_sec = 30,
                  .tm_min = 15,
                  .tm_hour = 2,
                  .tm_mday = 27,
                  .tm_mon = month,
                  .tm_year = 124,
                  .tm_isdst = -1};
    seen.push_back(std::to_string(std::mktime(&local)));
  }
  return seen;
}

TEST_F(TimeZonePinTest, UnsetZoneIsPinnedForItsLifetimeOnlyWithTheSameConversions) {
  auto pinAndRestore = [] {
    ::unsetenv("TZ");
    const EnvList before = processEnvironment();
    const std::vector<std::string> conversions = localConversions();
    {
      timeZonePin pin;
      check(pin.active(), "pin active");
      check(zoneVariable() == ":/etc/localtime", "TZ names the default zone file");
      check(localConversions() == conversions, "the same local times while pinned");
    }
    check(zoneVariable() == "(unset)", "TZ unset again");
    check(processEnvironment() == before, "the environment as before");
    check(localConversions() == conversions, "the same local times after");
    auto child = runCapture({.program = "/bin/sh", .args = {"-c", "echo \"${TZ-unset}\""}});
    check(child && *child == "unset\n", "a child sees no TZ");
    ::_exit(0);
  };
  EXPECT_EXIT(pinAndRestore(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TimeZonePinTest, ZoneChosenByTheUserIsLeftAlone) {
  for (const char* chosen : {"Asia/Riyadh", "", ":/usr/share/zoneinfo/UTC"}) {
    auto leaveAlone = [chosen] {
      ::setenv("TZ", chosen, 1);
      const EnvList before = processEnvironment();
      {
        timeZonePin pin;
        check(!pin.active(), "pin inactive");
        check(zoneVariable() == chosen, "TZ as chosen while held");
      }
      check(processEnvironment() == before, "the environment as before");
      ::_exit(0);
    };
    EXPECT_EXIT(leaveAlone(), ::testing::ExitedWithCode(0), "") << "TZ=" << chosen;
  }
}

TEST_F(TimeZonePinTest, NothingChangesWhileAnotherThreadRuns) {
  auto beside = [] {
    ::unsetenv("TZ");
    std::atomic<bool> done{false};
    std::thread other([&] { done.wait(false); });
    {
      timeZonePin pin;
      check(!pin.active(), "pin inactive");
      check(zoneVariable() == "(unset)", "TZ still unset");
    }
    done = true;
    done.notify_all();
    other.join();
    ::_exit(0);
  };
  EXPECT_EXIT(beside(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvin
