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

}  // namespace
}  // namespace zorvin
