/*
 * Runs swapApp on real directory trees and reads back which program file ends up at which path.
 * Each test starts with an installed bundle holding "old" and a separate one holding "new". The
 * expected error texts also fix the order of the work: the new bundle is renamed to the .previous
 * path first, then exchanged with the running one.
 */
#include "update/swap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::readFile;

class SwapApp : public ::testing::Test {
 protected:
  // Declared before the two paths because their initializers call it, and members are initialized
  // in declaration order.
  testing::TempTree tree;
  std::string running = tree.dir("Applications/Zorvin.app");
  std::string fresh = tree.dir("tmp/zorvin-app-1/Zorvin.app");

  void SetUp() override {
    tree.file("Applications/Zorvin.app/Contents/MacOS/Zorvin", "old");
    tree.file("tmp/zorvin-app-1/Zorvin.app/Contents/MacOS/Zorvin", "new");
  }
};

TEST_F(SwapApp, KeepsTheOldBundleBesideTheNewOne) {
  tree.file("Applications/Zorvin.app.previous/Contents/MacOS/Zorvin", "older");
  tree.file("Applications/Zorvin.app.previous/Contents/Resources/stale", "x");

  Status status = swapApp(running, fresh);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(readFile(running + "/Contents/MacOS/Zorvin"), "new");
  EXPECT_EQ(readFile(running + ".previous/Contents/MacOS/Zorvin"), "old");
  // Only the earlier backup had this file, so its absence shows that the backup was replaced and
  // not merged into.
  EXPECT_FALSE(std::filesystem::exists(running + ".previous/Contents/Resources/stale"));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(SwapApp, LeavesTheRunningBundleWhenTheNewOneCannotMove) {
  std::string gone = tree.path("tmp/zorvin-app-1/Missing.app");
  Status status = swapApp(running, gone);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "rename " + gone + " " + running + ".previous: No such file or directory");
  EXPECT_EQ(readFile(running + "/Contents/MacOS/Zorvin"), "old");
  EXPECT_FALSE(std::filesystem::exists(running + ".previous"));
}

// Without a bundle to exchange with, none appears at the running path.
TEST_F(SwapApp, PlacesNothingWhenThereIsNoRunningBundle) {
  std::string absent = tree.path("Applications/Absent.app");
  Status status = swapApp(absent, fresh);
  ASSERT_FALSE(status);
  // The failure names the exchange, not the rename before it.
  EXPECT_EQ(status.error().text,
            "exchange " + absent + ".previous " + absent + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(absent));
}

}  // namespace
}  // namespace zorvin
