#include "base/rotating_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_tree.h"

namespace zorvin {
namespace {

using zorvin::testing::readFile;
using zorvin::testing::TempTree;

size_t sizeOf(const std::string& path) {
  return std::filesystem::file_size(path);
}

TEST(RotatingLog, KeepsThePreviousRunAsTheFirstOldFile) {
  TempTree tree;
  std::string path = tree.file("launch.log", "previous launch\n");
  tree.file("launch.log.1", "the launch before\n");
  auto log = rotatingLog::open(path, {.fileBytes = 100, .oldFiles = 3}, 0600);
  ASSERT_TRUE(log);
  (*log)->write("this launch\n");
  EXPECT_EQ(readFile(path), "this launch\n");
  EXPECT_EQ(readFile(path + ".1"), "previous launch\n");
  EXPECT_EQ(readFile(path + ".2"), "the launch before\n");
}

// Far past the limit: every file stays within it, only so many old files
// exist, and the newest lines are in the current file.
TEST(RotatingLog, WritesFarPastTheLimitKeepEveryFileWithinIt) {
  TempTree tree;
  std::string path = tree.path("launch.log");
  auto log = rotatingLog::open(path, {.fileBytes = 1000, .oldFiles = 2}, 0600);
  ASSERT_TRUE(log);
  for (int i = 0; i < 5000; ++i) (*log)->write("line " + std::to_string(i) + "\n");
  for (const std::string& file : {path, path + ".1", path + ".2"}) {
    EXPECT_LE(sizeOf(file), 1000u) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  std::string newest = readFile(path);
  EXPECT_TRUE(newest.ends_with("line 4999\n")) << newest;
  // Rotation happens between writes: no line is split across two files.
  EXPECT_TRUE(readFile(path + ".1").ends_with("\n"));
  EXPECT_TRUE(newest.starts_with("line "));
}

TEST(RotatingLog, AWriteLongerThanTheLimitKeepsItsEnd) {
  TempTree tree;
  std::string path = tree.path("launch.log");
  auto log = rotatingLog::open(path, {.fileBytes = 10, .oldFiles = 1}, 0600);
  ASSERT_TRUE(log);
  (*log)->write("0123456789abcdef");
  EXPECT_EQ(readFile(path), "6789abcdef");
}

}  // namespace
}  // namespace zorvin
