/*
 * Checks how low disk space is judged, worded and reported, from the threshold function up to the
 * watcher that runs beside the program. The helpers are called with made-up numbers or temporary
 * folders, while the grouping and watcher tests need two real file systems and are skipped where
 * /dev/shm offers no second one. The watcher takes its numbers from a fake probe steered by flags,
 * so no disk has to fill up. Its results are read from the desk's status and from a recorded list
 * of events.
 */
#include "app/disk_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/desk.h"

#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

constexpr std::uint64_t MB = 1000 * 1000;

TEST(DiskLowThreshold, IsTheSmallerOfAGibibyteAndFivePercent) {
  struct {
    std::uint64_t total;
    std::uint64_t threshold;
  } cases[] = {
      {200 * MB, 10 * MB},                    // a small file system: 5%
      {2000000 * MB, DISK_LOW_BYTES},         // a large disk: 1 GiB
      {20 * DISK_LOW_BYTES, DISK_LOW_BYTES},  // where the two meet
  };
  // 5% of 2,000,000 MB is 100,000 MB, far above 1 GiB, so the cap decides there. At 20 times the
  // cap, 5% is the cap itself and both rules give the same number.
  for (const auto& c : cases) {
    EXPECT_EQ(diskLowThreshold({.freeBytes = 0, .totalBytes = c.total}), c.threshold) << c.total;
  }
  // The setting replaces the computed value: 5% of 200 MB would be 10,000,000 bytes, yet 12345
  // comes back.
  testing::EnvGuard env({"ZORVIN_TEST_DISK_LOW_BYTES=12345"});
  EXPECT_EQ(diskLowThreshold({.freeBytes = 0, .totalBytes = 200 * MB}), 12345u);
}

TEST(DiskSpaceAt, GivesTheFileSystemsSpaceOrAnError) {
  testing::TempTree tree;
  auto space = diskSpaceAt(tree.root());
  ASSERT_TRUE(space);
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_LE(space->freeBytes, space->totalBytes);
  auto missing = diskSpaceAt(tree.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "statvfs " + tree.path("missing") + ": No such file or directory");
}

TEST(LacksSpace, WhenTheFailureSaysSoOrTheDiskIsFull) {
  testing::TempTree tree;
  layout l{.data = tree.dir("data")};
  // Both calls see the same disk with no log beside it, so only the words of the failure can make
  // the answers differ.
  EXPECT_TRUE(lacksSpace(l, "could not be restarted: write: No space left on device"));
  EXPECT_FALSE(lacksSpace(l, "ended (signal: killed)"));
  // The test's file system is not full; a low-space setting above its free
  // space and a server log naming the reason make it count as lacking space.
  testing::EnvGuard env;
  // 2^49 bytes are 512 TiB, so an ordinary file system counts as low without being filled.
  env.set("ZORVIN_TEST_DISK_LOW_BYTES", std::to_string(1ull << 49));
  tree.file("data/postgres.log", "PANIC:  could not write to file \"pg_wal/xlogtemp.1\": " +
                                     std::string(NO_SPACE_TEXT) + "\n");
  EXPECT_TRUE(lacksSpace(l, "did not answer 3 checks in a row; killed"));
}

TEST(DiskLowNote, NamesEveryShortPlace) {
  EXPECT_EQ(diskLowNote({DATA_PLACE_NAME}),
            std::string(DISK_LOW_BEGIN) + "بيانات العيادة" + DISK_LOW_END);
  // Later names are joined by the Arabic "and" written straight onto the word, without commas.
  EXPECT_EQ(diskLowNote({DATA_PLACE_NAME, BACKUP_PLACE_NAME, CACHE_PLACE_NAME}),
            std::string(DISK_LOW_BEGIN) + "بيانات العيادة والنسخ الاحتياطية وملفات برنامج Zorvin" +
                DISK_LOW_END);
}

// A folder on another file system than the test's tree (a tmpfs), removed
// with the object; empty where there is none.
class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const std::string& besides) {
    std::string pattern = "/dev/shm/zorvin-test-XXXXXX";
    struct stat here {
    }, there{};
    // mkdtemp writes the real name over the X's in place. If it fails, path_ stays empty, which
    // tells the tests to skip.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    // Equal device numbers mean one file system, which would give the tests nothing to tell apart,
    // so the folder is dropped again.
    if (::stat(besides.c_str(), &here) != 0 || ::stat(path_.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
      std::filesystem::remove_all(path_);
      path_.clear();
    }
  }
  ~OtherFileSystemDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ByFileSystem, OneGroupPerFileSystemInTheOrderOfTheirFirstPlace) {
  testing::TempTree tree;
  OtherFileSystemDir other(tree.root());
  if (other.path().empty()) GTEST_SKIP() << "no second file system to put a folder on";
  // "data" and "cache" share a file system although "backups" stands between them, so grouping
  // can't rely on neighbours. The path that doesn't exist ends up in no group.
  auto groups = byFileSystem({{tree.dir("data"), "data"},
                              {other.path(), "backups"},
                              {tree.path("missing"), "gone"},
                              {tree.dir("cache"), "cache"}});
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[0][0].name, "data");
  EXPECT_EQ(groups[0][1].name, "cache");
  ASSERT_EQ(groups[1].size(), 1u);
  EXPECT_EQ(groups[1][0].name, "backups");
}

// The backup folder on a disk of its own runs low, then the data
// directory's: each is looked at as soon as a failure for want of space is
// noted (the cadence alone would wait 30 s), named on the desk, and reported
// once.
TEST(DiskWatch, NamesTheShortPlaceAndLooksAtOnceAfterANoSpaceFailure) {
  testing::TempTree tree;
  OtherFileSystemDir backups(tree.root());
  if (backups.path().empty()) GTEST_SKIP() << "no second file system for the backup folder";
  testing::EnvGuard env;
  env.set("ZORVIN_BACKUP_DIR", backups.path());
  env.unset("LOCALAPPDATA");
  // This folder is never created, and byFileSystem leaves missing paths out, so only the data and
  // backup places can be named below.
  env.set("XDG_CACHE_HOME", tree.path("no-cache"));
  env.unset("ZORVIN_TEST_DISK_LOW_BYTES");
  layout l{.data = tree.dir("data")};

  constexpr std::uint64_t GIB = 1ull << 30;
  std::atomic<bool> backupsShort = false, dataShort = false;
  std::atomic<int> looks = 0;
  spaceProbe probe = [&](const std::string& path) -> Result<diskSpace> {
    ++looks;
    bool isShort = path == backups.path() ? backupsShort.load() : dataShort.load();
    // Of 200 GiB, 5% would be 10 GiB, so the 1 GiB cap is the threshold: 512 MiB is short, 100 GiB
    // is not.
    return diskSpace{.freeBytes = isShort ? GIB / 2 : 100 * GIB, .totalBytes = 200 * GIB};
  };
  std::mutex eventsMutex;
  std::vector<std::string> events;
  auto d = std::make_shared<desk>(deskPhase::running, "ready", "");
  auto detail = [&] { return nlohmann::json::parse(d->status()).at("detail").get<std::string>(); };
  auto eventually = [](auto condition) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  };
  {
    diskWatch watch(
        l, d,
        [&](const std::string& event, const std::string&, const std::string& text) {
          std::lock_guard lock(eventsMutex);
          events.push_back(event + " | " + text);
        },
        probe);
    ASSERT_TRUE(eventually([&] { return looks == 2; }));  // one look per file system
    EXPECT_EQ(detail(), "");

    // The flag has to change before the note, or the look it causes could still find plenty of
    // space.
    backupsShort = true;
    noteNoSpace();
    ASSERT_TRUE(eventually([&] { return detail() == diskLowNote({BACKUP_PLACE_NAME}); }))
        << detail();
    dataShort = true;
    noteNoSpace();
    // The data place comes first although it ran short second: the note follows the order of the
    // places.
    ASSERT_TRUE(eventually([&] {
      return detail() == diskLowNote({DATA_PLACE_NAME, BACKUP_PLACE_NAME});
    })) << detail();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(eventsMutex);
      // The backup folder is still short at the second look but must not add a third event.
      return events.size() == 2;
    }));
  }
  EXPECT_EQ(events[0], "disk_low | the disk of " + backups.path() +
                           " is low: 512 MiB free of 204800 MiB, under 1024 MiB");
  EXPECT_EQ(events[1], "disk_low | the disk of " + l.data +
                           " is low: 512 MiB free of 204800 MiB, under 1024 MiB");
}

}  // namespace
}  // namespace zorvin
