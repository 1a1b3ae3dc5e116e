/*
 * Checks that files are replaced, appended to and renamed with the right content and mode, and
 * that neither success nor failure leaves extra files. Each test has its own temporary tree, and
 * counting the entries of its root reveals a forgotten temporary file.
 */
#include "base/durable_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat leaves the zeroed struct, so the result is 0 and does not match 0600.
mode_t permissionOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The iterator skips only "." and "..", so a temporary file with a hidden name is counted too.
// Subfolders count as one entry and are not entered.
size_t entriesIn(const std::string& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

TEST(DurableFile, ReplacesWithExactlyTheModeAndLeavesNothingBeside) {
  testing::TempTree tree;
  std::string path = tree.file("conf", "old content, longer than the new");
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ::stat(path.c_str(), &before);

  ASSERT_TRUE(writeFileDurably(path, "new", 0600));

  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(permissionOf(path), 0600u);
  // The old file holds its inode until the rename, so the new file cannot have been given the same
  // number.
  struct stat after {};
  ::stat(path.c_str(), &after);
  // A new file took the old one's place: the old one was never truncated.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(entriesIn(tree.root()), 1u);
}

TEST(DurableFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempTree tree;
  std::string path = tree.file("conf", "old");
  // A rename over a directory fails after the temporary file was written.
  std::string blocked = tree.dir("blocked");
  tree.file("blocked/inside");

  Status written = writeFileDurably(blocked, "new", 0600);
  ASSERT_FALSE(written);
  // rfind from position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(written.error().text.rfind("rename " + blocked + ": ", 0), 0u) << written.error().text;
  EXPECT_EQ(*readFile(path), "old");
  // The two are conf and blocked; a leftover temporary would be a third.
  EXPECT_EQ(entriesIn(tree.root()), 2u);

  Status missing = writeFileDurably(tree.path("gone/conf"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + tree.path("gone/conf") + ": No such file or directory");
}

TEST(DurableFile, AppendsAndRenames) {
  testing::TempTree tree;
  std::string log = tree.path("events.jsonl");
  ASSERT_TRUE(appendDurably(log, "one\n", 0600));
  ASSERT_TRUE(appendDurably(log, "two\n", 0600));
  EXPECT_EQ(*readFile(log), "one\ntwo\n");
  EXPECT_EQ(permissionOf(log), 0600u);

  // The target folder must exist first, as a rename creates none.
  tree.dir("other");
  ASSERT_TRUE(renameDurably(log, tree.path("other/events.jsonl")));
  EXPECT_EQ(*readFile(tree.path("other/events.jsonl")), "one\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace zorvin
