#include "app/disk_watch.h"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    EXPECT_EQ(diskLowThreshold({.freeBytes = 0, .totalBytes = c.total}), c.threshold) << c.total;
  }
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
  EXPECT_TRUE(lacksSpace(l, "could not be restarted: write: No space left on device"));
  EXPECT_FALSE(lacksSpace(l, "ended (signal: killed)"));
  // The test's file system is not full; a low-space setting above its free
  // space and a server log naming the reason make it count as lacking space.
  testing::EnvGuard env;
  env.set("ZORVIN_TEST_DISK_LOW_BYTES", std::to_string(1ull << 49));
  tree.file("data/postgres.log", "PANIC:  could not write to file \"pg_wal/xlogtemp.1\": " +
                                     std::string(NO_SPACE_TEXT) + "\n");
  EXPECT_TRUE(lacksSpace(l, "did not answer 3 checks in a row; killed"));
}

}  // namespace
}  // namespace zorvin
