/*
 * Runs watchRelaunch on a replaced bundle in a temporary tree, with callbacks that log their calls
 * instead of opening or stopping anything. The watch opens the bundle and asks for its health
 * until it answers or the limit passes; after the limit it stops the hub, puts the previous bundle
 * back, opens that and reports. Tests judge this by the log, the marker file in each bundle, the
 * outcome in the install record and wasReverted. The record must be on disk before the watch
 * starts.
 */
#include "update/revert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "db/upgrade_record.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;
using testing::readFile;

// A bundle that was just replaced: the new one in place, the old one beside
// it as ".previous", an older failure as ".failed", and the record.
class WatchRelaunch : public ::testing::Test {
 protected:
  testing::TempTree tree;
  std::string data = tree.dir("data");
  std::string bundle = tree.path("Applications/Zorvin.app");
  // Built from bundle, which must therefore be declared above it. The short health limit keeps the
  // tests that wait for a revert fast.
  installRecord record{
      .version = "2026.12",
      .fromVersion = "2026.11.30.1",
      .bundle = bundle,
      .previous = bundle + ".previous",
      .installedAt = 1700000000,
      .healthLimit = 300ms,
      .hubPort = 18080,
  };
  // The calls in the order they came. Questions about a database upgrade are not logged.
  std::vector<std::string> events;
  bool healthy = false;
  // The new version answers from this health check on (counted from 1).
  std::optional<int> healthyFromCheck;
  std::chrono::milliseconds pollInterval = 100ms;
  // How many health checks still see a database upgrade under way.
  int upgradingChecks = 0;
  watchStart start = watchStart::opensTheBundle;
  std::string recordPath = data + "/update-install.json";

  void SetUp() override {
    tree.file("Applications/Zorvin.app/marker", "new");
    tree.file("Applications/Zorvin.app.previous/marker", "old");
    tree.file("Applications/Zorvin.app.failed/marker", "older failure");
  }

  // Gives the error text when the record cannot be read, so that a failed comparison shows the
  // reason.
  std::string outcome() {
    auto read = readInstallRecord(recordPath);
    return read ? read->outcome : read.error().text;
  }

  // Writes a fresh record, whose outcome is "watching", and then runs the watch. Tests that
  // prepare the record themselves use watchWritten, since writing here would replace their
  // outcome.
  int watch() {
    auto path = writeInstallRecord(data, record);
    EXPECT_TRUE(path) << path.error().text;
    return watchWritten();
  }

  int watchWritten() {
    relaunchWatch actions{
        .open = [this](const std::string& b) { events.push_back("open " + b); },
        .healthy =
            [this](int port, const std::string& version) {
              events.push_back("health " + std::to_string(port) + " " + version);
              ++checks;
              // Either switch makes the version healthy: the flag at once, or the count from the
              // chosen check on.
              return healthy || (healthyFromCheck && checks >= *healthyFromCheck);
            },
        .upgrading =
            [this](int) {
              // Each question uses up one check. The one that uses the last still answers true but
              // sets healthy, so the next health check succeeds.
              if (upgradingChecks == 0) return false;
              if (--upgradingChecks == 0) healthy = true;
              return true;
            },
        .stopHub = [this](int port) { events.push_back("stop " + std::to_string(port)); },
        .report =
            [this](const std::string& dir, const std::string& version) {
              events.push_back("report " + dir + " " + version);
            },
        .relaunchDelay = 0ms,
        .pollInterval = pollInterval,
    };
    return watchRelaunch(recordPath, actions, start);
  }

 private:
  int checks = 0;
};

TEST_F(WatchRelaunch, KeepsAVersionThatRuns) {
  healthy = true;
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"open " + bundle, "health 18080 2026.12"}));
  EXPECT_EQ(readFile(bundle + "/marker"), "new");
  EXPECT_FALSE(wasReverted(data, "2026.12"));
  EXPECT_EQ(outcome(), "running");
}

TEST_F(WatchRelaunch, AVersionAlreadyUpIsNotOpenedAgain) {
  // A start of the new version took the watch up after a cut.
  start = watchStart::bundleOpenAlready;
  healthy = true;
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"health 18080 2026.12"}));
  EXPECT_EQ(outcome(), "running");
}

TEST_F(WatchRelaunch, LeavesARecordHeldOrFinishedAlone) {
  ASSERT_TRUE(writeInstallRecord(data, record));
  {
    // The hold lasts until the end of this block. Meanwhile a second watch must return 0 without
    // any call and leave the outcome as it was.
    auto first = installRecordHold::tryTake(recordPath, fileLock::whenMissing::fail);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(watchWritten(), 0);
    EXPECT_EQ(events, std::vector<std::string>{});
    EXPECT_EQ(outcome(), "watching");
  }
  for (const char* ended : {"running", "reverted"}) {
    // A finished record is no longer held by anyone, yet the watch must not act on it again,
    // neither after success nor after a revert.
    ASSERT_TRUE(finishInstallRecord(recordPath, ended));
    EXPECT_EQ(watchWritten(), 0);
    EXPECT_EQ(events, std::vector<std::string>{});
    EXPECT_EQ(outcome(), ended);
  }
  EXPECT_EQ(readFile(bundle + "/marker"), "new");
}

TEST_F(WatchRelaunch, PutsThePreviousBundleBackWhenTheNewOneNeverRuns) {
  EXPECT_EQ(watch(), 0);
  // Stops the test here when there are too few events, because the range of the last three below
  // would otherwise reach before the beginning.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "open " + bundle);
  // Asked about every poll interval until the limit.
  EXPECT_GE(events.size() - 4, 3u);
  const std::vector<std::string> last(events.end() - 3, events.end());
  EXPECT_EQ(last, (std::vector<std::string>{"stop 18080", "open " + bundle,
                                            "report " + data + " 2026.12"}));
  EXPECT_EQ(readFile(bundle + "/marker"), "old");
  // The bundles moved along by one: the new one took the place of the older failure, and the
  // previous one took the place of the new one.
  EXPECT_EQ(readFile(bundle + ".failed/marker"), "new");
  EXPECT_FALSE(std::filesystem::exists(bundle + ".previous"));
  EXPECT_EQ(outcome(), "reverted");
  EXPECT_TRUE(wasReverted(data, "2026.12"));
  // Versions are compared by their numbers, so a missing last part equals 0: 2026.12.0 is barred
  // along with 2026.12, while 2026.12.1 is a different version. Text that is no version is never
  // barred.
  EXPECT_TRUE(wasReverted(data, "2026.12.0"));
  EXPECT_FALSE(wasReverted(data, "2026.12.1"));
  EXPECT_FALSE(wasReverted(data, "not a version"));
}

TEST_F(WatchRelaunch, AVersionThatAnswersAtTheDeadlineIsKept) {
  // One check, then a wait past the limit: the check made at the deadline
  // decides.
  pollInterval = record.healthLimit + 100ms;
  // The wait is 300 + 100 = 400 ms, so the first check fails at the start and the second comes
  // when the limit is already over. Its success must still count.
  healthyFromCheck = 2;
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"open " + bundle, "health 18080 2026.12",
                                              "health 18080 2026.12"}));
  EXPECT_EQ(readFile(bundle + "/marker"), "new");
  EXPECT_FALSE(wasReverted(data, "2026.12"));
}

TEST_F(WatchRelaunch, AMissingPreviousBundleCannotBeReverted) {
  std::filesystem::remove_all(bundle + ".previous");
  // The hub is stopped before the previous bundle is found missing, so "stop" is the last event:
  // nothing is opened again or reported, and the new bundle stays in place.
  EXPECT_EQ(watch(), 1);
  EXPECT_EQ(readFile(bundle + "/marker"), "new");
  EXPECT_EQ(events.back(), "stop 18080");
  // Unfinished: the next start hands the watch back, and it tries again.
  EXPECT_EQ(outcome(), "watching");
}

TEST_F(WatchRelaunch, ADatabaseUpgradeUnderWayHoldsTheHealthLimit) {
  // Longer than the 300 ms limit, then healthy.
  upgradingChecks = 6;
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(readFile(bundle + "/marker"), "new");
  EXPECT_FALSE(wasReverted(data, "2026.12"));
}

TEST_F(WatchRelaunch, ARevertForWantOfRoomBarsTheVersionOnlyWhileRoomLacks) {
  // The upgrade waits for half of the 64-bit range in bytes, which no disk offers, so room is
  // lacking on every machine that runs the test.
  ASSERT_TRUE(writeUpgradeRecord(data, upgradeRecord{.step = upgradeStep::waitingForSpace,
                                                     .fromMajor = 15,
                                                     .toMajor = 17,
                                                     .neededBytes = UINT64_MAX / 2}));
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(readFile(bundle + "/marker"), "old");
  EXPECT_TRUE(wasReverted(data, "2026.12"));
  // readFile also gives an empty string for a missing file; either way the version is not on the
  // lasting list.
  EXPECT_EQ(readFile(data + "/reverted-updates"), "");
  // Room enough now: offered again.
  tree.file("data/updates-waiting-for-room", "2026.12 1\n");
  // The file now asks for a single byte, which fits, so the same version is no longer barred
  // although its revert took place.
  EXPECT_FALSE(wasReverted(data, "2026.12"));
}

TEST(InstallRecord, ReadsWhatWasWritten) {
  testing::TempTree tree;
  installRecord record{.version = "2026.12",
                       .fromVersion = "2026.11.30.1",
                       .bundle = "/A/Zorvin.app",
                       .previous = "/A/Zorvin.app.previous",
                       .installedAt = 1700000000,
                       .healthLimit = 4500ms,
                       .hubPort = 8080};
  auto path = writeInstallRecord(tree.root(), record);
  ASSERT_TRUE(path);
  // The record's file name is fixed; the fixture above builds the same path for itself.
  EXPECT_EQ(*path, tree.path("update-install.json"));
  auto read = readInstallRecord(*path);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->version, "2026.12");
  EXPECT_EQ(read->previous, "/A/Zorvin.app.previous");
  // The limit is stored in milliseconds, so the half second survives.
  EXPECT_EQ(read->healthLimit, 4500ms);
  EXPECT_EQ(read->hubPort, 8080);
  // The record above sets no outcome; writing supplies "watching".
  EXPECT_EQ(read->outcome, "watching");

  // An older version's record has no outcome.
  auto older = readInstallRecord(tree.file(
      "older.json", R"({"version": "2026.12", "from_version": "2026.11.30.1", "bundle": "/A", )"
                    R"("previous": "/B", "installed_at": 1, "health_limit_ms": 1, "hub_port": 1})"));
  ASSERT_TRUE(older) << older.error().text;
  // A missing outcome is accepted and read as empty, unlike the other fields' absence or wrong
  // type in the next case.
  EXPECT_EQ(older->outcome, "");

  // Valid JSON, but the version is a number and the other fields are absent. The error names the
  // file.
  std::string bad = tree.file("bad.json", R"({"version": 1})");
  auto refused = readInstallRecord(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, bad + ": not an install record");
}

}  // namespace
}  // namespace zorvin
