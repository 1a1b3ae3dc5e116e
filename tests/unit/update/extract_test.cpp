/*
 * Writes zip archives, runs extractApp on them and checks either the unpacked files with their
 * permissions or the error text. The fixture points TMPDIR into the test's own tree, so the
 * unpacking folder can be located and an empty directory shows that a refused archive left nothing
 * behind. Two tests change the bytes of a finished archive: one raises the declared sizes, the
 * other damages the content.
 */
#include "update/extract.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/env_guard.h"
#include "support/temp_tree.h"
#include "zip_builder.h"

namespace zorvin {
namespace {

using testing::readFile;
using testing::writeZip;
using testing::zipEntry;

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  // The failure value has the set-id and sticky bits, which no expected mode here contains, so a
  // file that is missing fails the comparison instead of matching by chance.
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  // The mask can only be read by setting it, so it is zero for a moment and then put back. It
  // belongs to the whole process: a file created by another thread in between would get unmasked
  // permissions.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Runs each test with the temporary directory inside its own tree.
class ExtractApp : public ::testing::Test {
 protected:
  testing::TempTree tree;
  // Must stay below tree, because members are initialized in the order of declaration and this one
  // creates a directory in it.
  std::string tmp = tree.dir("tmp");

  testing::EnvGuard env;

  void SetUp() override { env.set("TMPDIR", tmp); }

  // Names in the temporary directory; empty means that no unpacking folder remains.
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(ExtractApp, UnpacksTheBundleAndSkipsUnsafeNames) {
  std::string archive = tree.path("update.zip");
  // The type is in the upper bits of unixMode: 040000 is a directory, 0100000 a regular file and
  // 0120000 a symbolic link. A mode of 0 stands for an entry without Unix permissions, where the
  // DOS attributes decide. The last five names must not produce a file.
  ASSERT_TRUE(writeZip(
      archive,
      {
          {.name = "Zorvin.app/", .unixMode = 040755},
          {.name = "Zorvin.app/Contents/MacOS/Zorvin", .content = "#!new", .unixMode = 0100755},
          {.name = "Zorvin.app/Contents/Resources/a//b/./c.txt", .content = "c"},
          {.name = "Zorvin.app/Contents/Frameworks/Current", .content = "A", .unixMode = 0120777},
          {.name = "Zorvin.app/Contents/Info.plist",
           .content = "plist",
           .unixMode = 0,
           .dosAttributes = 0x01},
          {.name = "Zorvin.app/Contents/setuid", .content = "s", .unixMode = 0104755},
          {.name = "Zorvin.app/Contents/nomode", .content = "n", .unixMode = 0},
          {.name = "/abs/evil.txt", .content = "evil"},
          {.name = "../evil.txt", .content = "evil"},
          {.name = "Zorvin.app/../../evil2.txt", .content = "evil"},
          {.name = "..x", .content = "dots"},
          {.name = "./", .unixMode = 040755},
      }));

  auto bundle = extractApp(archive);
  ASSERT_TRUE(bundle) << bundle.error().text;
  std::string folder = std::filesystem::path(*bundle).parent_path().string();
  EXPECT_EQ(std::filesystem::path(*bundle).filename(), "Zorvin.app");
  EXPECT_EQ(std::filesystem::path(folder).parent_path().string(), tmp);
  EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("zorvin-app-"));

  // Expected modes are reduced by the mask of the running process, so the test holds under any
  // umask: with 022, 0666 becomes 0644.
  mode_t mask = currentUmask();
  EXPECT_EQ(readFile(*bundle + "/Contents/MacOS/Zorvin"), "#!new");
  EXPECT_EQ(permissionsOf(*bundle + "/Contents/MacOS/Zorvin"), 0755 & ~mask);
  // This folder has no entry of its own; it is created as the parent of the program and gets 0755.
  EXPECT_EQ(permissionsOf(*bundle + "/Contents/MacOS"), 0755 & ~mask);
  // The doubled slash and the "." in the entry's name a//b/./c.txt drop out of the path.
  EXPECT_EQ(readFile(*bundle + "/Contents/Resources/a/b/c.txt"), "c");
  // A link is written as a regular file holding its target's name.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(*bundle + "/Contents/Frameworks/Current")));
  EXPECT_EQ(readFile(*bundle + "/Contents/Frameworks/Current"), "A");
  // DOS attribute 0x01 is the read-only flag, so the write bits are gone; the entry "nomode" below
  // lacks the flag and gets 0666.
  EXPECT_EQ(permissionsOf(*bundle + "/Contents/Info.plist"), 0444 & ~mask);
  // The entry carries 04755; the set-user-id bit is dropped and 0755 stays.
  EXPECT_EQ(permissionsOf(*bundle + "/Contents/setuid"), 0755 & ~mask);
  EXPECT_EQ(permissionsOf(*bundle + "/Contents/nomode"), 0666 & ~mask);

  // The checks look where each name would land if it were simply joined to the folder: /abs inside
  // it, and both names with ".." one level up in tmp. The tree's root, one level higher still, is
  // checked as well.
  EXPECT_FALSE(std::filesystem::exists(folder + "/abs"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/..x")) << "a name that begins with .. is skipped";
  EXPECT_FALSE(std::filesystem::exists(tmp + "/evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(tree.path("evil.txt")));
  EXPECT_FALSE(std::filesystem::exists(tree.path("evil2.txt")));
  EXPECT_FALSE(std::filesystem::exists(tmp + "/evil2.txt"));
}

TEST_F(ExtractApp, RefusesAnArchiveWithoutTheApp) {
  std::string archive = tree.path("update.zip");
  // Each entry has one half of the required path right: the program's name in another app, and
  // another program in Zorvin.app. Neither is enough.
  ASSERT_TRUE(writeZip(
      archive, {
                   {.name = "Other.app/Contents/MacOS/Zorvin", .content = "x", .unixMode = 0100755},
                   {.name = "Zorvin.app/Contents/MacOS/Other", .content = "x", .unixMode = 0100755},
               }));
  auto bundle = extractApp(archive);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text, "the update does not contain the Zorvin app");
  EXPECT_TRUE(tmpEntries().empty());
}

// An archive whose central directory declares far more than any disk here
// holds, while its entries are a byte each.
std::string archiveDeclaring(testing::TempTree& tree, int entries, uint32_t sizeEach) {
  // The real program comes first, so that the archive cannot be refused for lacking the app.
  std::vector<zipEntry> list = {
      {.name = "Zorvin.app/Contents/MacOS/Zorvin", .content = "x", .unixMode = 0100755}};
  for (int i = 0; i < entries; ++i) {
    list.push_back({.name = "Zorvin.app/Contents/Resources/" + std::to_string(i),
                    .content = "y",
                    .stored = true});
  }
  std::string path = tree.path("declared.zip");
  if (!writeZip(path, list)) return "";
  std::string bytes = readFile(path);
  // In a central directory header the uncompressed size is a four-byte field 24 bytes after the
  // start of the signature.
  constexpr size_t UNCOMPRESSED_SIZE_OFFSET = 24;
  const std::string centralHeader("PK\x01\x02", 4);
  // Only central headers begin with these four bytes; the local header before each entry's data
  // has another signature and keeps its true size.
  for (size_t at = bytes.find(centralHeader); at != std::string::npos;
       at = bytes.find(centralHeader, at + 1)) {
    for (size_t i = 0; i < 4; ++i) {
      // Zip numbers have the lowest byte first: 0xfffffff0 is written as f0 ff ff ff.
      bytes[at + UNCOMPRESSED_SIZE_OFFSET + i] = static_cast<char>((sizeEach >> (8 * i)) & 0xff);
    }
  }
  // Overwrites the archive under the same name and returns its path; the empty string above tells
  // the caller that writing failed.
  return tree.file("declared.zip", bytes);
}

TEST_F(ExtractApp, RefusesAnArchiveThatWouldNotFitTheTemporaryDirectory) {
  constexpr int ENTRIES = 2000;
  // Just below 0xffffffff, which the zip format reserves to say that the real size is in a zip64
  // field.
  constexpr uint32_t SIZE_EACH = 0xfffffff0;
  std::string archive = archiveDeclaring(tree, ENTRIES, SIZE_EACH);
  ASSERT_FALSE(archive.empty());
  auto bundle = extractApp(archive);
  ASSERT_FALSE(bundle);
  // The program entry is patched too, hence ENTRIES + 1: 2001 times 4294967280 is 8594229527280
  // bytes, which needs 64 bits.
  std::string needed = std::to_string(uint64_t{SIZE_EACH} * (ENTRIES + 1));
  EXPECT_TRUE(bundle.error().text.starts_with("the update unpacks to " + needed + " bytes and " +
                                              tmp + " has "))
      << bundle.error().text;
  EXPECT_TRUE(bundle.error().text.ends_with(" free")) << bundle.error().text;
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(ExtractApp, ReportsArchivesThatCannotBeRead) {
  std::string notZip = tree.file("update.zip", "this is not a zip archive");
  auto bundle = extractApp(notZip);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text, "open " + notZip + ": Not a zip archive");

  std::string missing = tree.path("missing.zip");
  bundle = extractApp(missing);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text, "open " + missing + ": No such file or directory");
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(ExtractApp, RefusesDamagedContent) {
  std::string archive = tree.path("update.zip");
  // Stored without compression, so the text can be found in the archive and changed in place. The
  // length stays the same and the recorded CRC no longer matches.
  ASSERT_TRUE(writeZip(archive, {{.name = "Zorvin.app/Contents/MacOS/Zorvin",
                                  .content = "original program bytes",
                                  .unixMode = 0100755,
                                  .stored = true}}));
  std::string bytes = readFile(archive);
  size_t at = bytes.find("original");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'O';
  tree.file("update.zip", bytes);

  auto bundle = extractApp(archive);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text, "read Zorvin.app/Contents/MacOS/Zorvin: CRC error");
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(ExtractApp, EntryInThePlaceOfAFolderEndsTheUnpacking) {
  std::string archive = tree.path("update.zip");
  // The first entry makes Contents a regular file, so the folder Contents/MacOS needed by the
  // second cannot be created.
  ASSERT_TRUE(writeZip(
      archive,
      {
          {.name = "Zorvin.app/Contents", .content = "a file"},
          {.name = "Zorvin.app/Contents/MacOS/Zorvin", .content = "x", .unixMode = 0100755},
      }));
  auto bundle = extractApp(archive);
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(bundle.error().text.starts_with("mkdir ")) << bundle.error().text;
  EXPECT_TRUE(bundle.error().text.ends_with("/Zorvin.app/Contents: Not a directory"))
      << bundle.error().text;
}

}  // namespace
}  // namespace zorvin
