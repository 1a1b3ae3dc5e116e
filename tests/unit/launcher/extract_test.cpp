/*
 * Builds ZIP archives, appends them to a program file, extracts them through openPayload and
 * extractPayload, and checks the files, modes, progress reports and error texts. The fixture owns
 * the temporary tree and one progress log, which all extractions of a test share unless it makes
 * its own. Together the cases fix an order: names are checked first, then directories are made,
 * then files are written, and a damaged file is reported only after the others are done.
 */
#include "launcher/extract.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "support/temp_tree.h"
#include "zip_fixture.h"

namespace zorvin {
namespace {

using testing::TempTree;
using testing::zipFixtureEntry;
using report = std::pair<int64_t, int64_t>;

// Collects the progress reports in the order they arrived.
class progressLog {
 public:
  // The callable keeps a pointer to this log, so the log must outlive the extraction. Reports may
  // arrive from several worker threads, hence the lock.
  fileProgress sink() {
    return [this](int64_t done, int64_t total) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(done, total);
    };
  }
  // Returns a copy taken under the lock, so the caller can walk through it without holding the
  // lock.
  std::vector<report> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<report> reports_;
};

// Sets the file-creation mask for one test, so that modes can be compared exactly.
class scopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it must be put back before the next test.
  explicit scopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~scopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class ExtractTest : public ::testing::Test {
 protected:
  // Writes an executable carrying the archive and extracts it into "v".
  Status extract(const std::vector<zipFixtureEntry>& entries) {
    // Each call writes "exe" anew but keeps the same target and log, so reports of several calls
    // in one test add up.
    std::string exe =
        tree.file("exe", testing::appendPayload("program", testing::buildZip(entries)));
    payload found = openPayload(exe);
    EXPECT_TRUE(found.found());
    return extractPayload(found, target(), progress.sink());
  }
  // The fixture creates neither this directory nor its parents; the extraction has to.
  std::string target() const { return tree.path("cache/Zorvin/v"); }
  std::string at(const std::string& relative) const { return target() + "/" + relative; }
  unsigned modeOf(const std::string& relative) const {
    // lstat looks at the entry itself, so a symbolic link could not pass for the file it points
    // to. The result includes the type bits; callers mask with 07777 to compare permissions alone.
    struct stat st {};
    EXPECT_EQ(::lstat(at(relative).c_str(), &st), 0) << relative;
    return st.st_mode;
  }
  bool exists(const std::string& relative) const {
    // symlink_status does not follow links, so even a dangling link would count as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(at(relative)));
  }

  // The error of streaming the entry at `index` of the ZIP file.
  std::string streamedError(const std::string& zip, uint64_t index) {
    int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = zipReader::open(fd, 0, -1);
    EXPECT_TRUE(reader);
    Status copied = (*reader)->copyToFile(index, tree.path("streamed"), 0644);
    // The reader works on the descriptor, so it has to go before the descriptor is closed.
    reader->reset();
    ::close(fd);
    EXPECT_FALSE(copied);
    return copied ? "" : copied.error().text;
  }

  TempTree tree;
  progressLog progress;
};

TEST_F(ExtractTest, DirectoriesOnly) {
  ASSERT_TRUE(extract({testing::unixDir("a/"), testing::unixDir("a/b/"), testing::unixDir("c/")}));
  EXPECT_TRUE(std::filesystem::is_directory(at("a/b")));
  EXPECT_TRUE(std::filesystem::is_directory(at("c")));
  // With no files in the archive, the last report counts the three directory entries.
  EXPECT_THAT(progress.reports(), ::testing::ElementsAre(report{0, 3}, report{3, 3}));
}

TEST_F(ExtractTest, SkipsDotAndCleansNames) {
  // "./" cleans to the target itself and adds nothing. "a/../b" becomes "b" without "a" ever being
  // made, and "c//d/./e" becomes "c/d/e".
  ASSERT_TRUE(extract({testing::unixDir("./"),
                       {.name = "a/../b", .data = "bee"},
                       {.name = "c//d/./e", .data = "e"}}));
  EXPECT_EQ(testing::readFile(at("b")), "bee");
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(testing::readFile(at("c/d/e")), "e");
}

TEST_F(ExtractTest, RefusesNamesOutsideBeforeWritingAnyFile) {
  // "..x" would be a harmless file name, but two leading dots are enough for refusal. "a/../../x"
  // starts inside and climbs out only once it is cleaned.
  for (const char* name : {"/etc/x", "../x", "..x", "a/../../x", "..", "/"}) {
    Status status = extract({{.name = "first/file", .data = "1"},
                             {.name = name, .data = "bad"},
                             {.name = "last", .data = "2"}});
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().text, std::string("archive path ") + name + " is not allowed");
    // "first/file" stands before the bad name and is still missing, which shows that the whole
    // list is checked before the first write.
    EXPECT_TRUE(std::filesystem::is_empty(target())) << name;
    // "../x" and "a/../../x" would both land here, beside the target directory.
    EXPECT_FALSE(std::filesystem::exists(tree.path("cache/Zorvin/x"))) << name;
    EXPECT_FALSE(std::filesystem::exists(tree.path("cache/x"))) << name;
  }
}

TEST_F(ExtractTest, RefusesACleanedNameListedTwiceBeforeWritingAnything) {
  struct {
    zipFixtureEntry first;
    zipFixtureEntry second;
  } cases[] = {
      {{.name = "dir/same", .data = std::string(300000, 'X')},
       {.name = "dir/same", .data = "short"}},
      {{.name = "dir/a//b", .data = "one"}, {.name = "dir/./a/b", .data = "two"}},
      {testing::unixDir("dir/d/"), {.name = "dir/d", .data = "a file"}},
      {testing::unixDir("dir/d/"), testing::unixDir("dir/x/../d")},
  };
  for (const auto& c : cases) {
    Status status = extract({{.name = "early/file", .data = "1"}, c.first, c.second});
    ASSERT_FALSE(status) << c.second.name;
    // The message quotes the second name as the archive spells it, not its cleaned form.
    EXPECT_EQ(status.error().text, "archive path " + c.second.name + " appears twice");
    EXPECT_TRUE(std::filesystem::is_empty(target())) << c.second.name;
  }
}

TEST_F(ExtractTest, ReadsTheFileThatWasOpenedNotThePath) {
  std::vector<zipFixtureEntry> entries;
  for (int f = 0; f < 40; ++f) {
    entries.push_back({.name = "f" + std::to_string(f),
                       .data = std::string(5000, 'a' + f % 26),
                       .deflate = f % 2 == 0});
  }
  std::string exe = tree.file("exe", testing::appendPayload("program", testing::buildZip(entries)));
  payload found = openPayload(exe);
  ASSERT_TRUE(found.found());
  // A newer download saved over the program while it starts.
  std::string newer = tree.file("newer", "another program, no payload");
  // The rename puts another file at the path, while the payload opened earlier still refers to the
  // old one. Opening the path again would find a program without an archive.
  ASSERT_EQ(std::rename(newer.c_str(), exe.c_str()), 0);
  ASSERT_TRUE(extractPayload(found, target(), progress.sink()));
  for (int f = 0; f < 40; ++f) {
    EXPECT_EQ(testing::readFile(at("f" + std::to_string(f))), std::string(5000, 'a' + f % 26));
  }
}

TEST_F(ExtractTest, MakesMissingParentsWith0755) {
  // With no mask in the way, 0755 on disk must be the mode that was asked for, not one that the
  // mask trimmed.
  scopedUmask mask(0);
  // The archive lists only the file, so its parents and the target itself (".") are made without
  // an entry to give their modes.
  ASSERT_TRUE(extract({{.name = "deep/er/file", .data = "f"}}));
  EXPECT_EQ(testing::readFile(at("deep/er/file")), "f");
  EXPECT_EQ(modeOf("deep") & 07777, 0755u);
  EXPECT_EQ(modeOf("deep/er") & 07777, 0755u);
  EXPECT_EQ(modeOf(".") & 07777, 0755u);
}

TEST_F(ExtractTest, ModesFromExternalAttributes) {
  scopedUmask mask(0);
  // For Unix entries the permission bits are taken over, setuid included; a mode of 0 falls back
  // to 0666. MS-DOS and Acorn entries carry only a read-only bit, 0x01: set gives 0444, clear
  // gives 0666. So 0x21 becomes 0444 and 0x20 becomes 0666.
  struct modeCase {
    zipFixtureEntry entry;
    unsigned mode;
  } cases[] = {
      {{.name = "exec", .attributes = 0100755}, 0755},
      {{.name = "plain", .attributes = 0100640}, 0640},
      {{.name = "setuid", .attributes = 0104750}, 04750},
      {{.name = "dos", .system = testing::ZIP_SYSTEM_MSDOS, .attributes = 0x20}, 0666},
      {{.name = "dos-readonly", .system = testing::ZIP_SYSTEM_MSDOS, .attributes = 0x21}, 0444},
      {{.name = "acorn", .system = testing::ZIP_SYSTEM_ACORN, .attributes = 0x01}, 0444},
      {{.name = "nomode", .attributes = 0}, 0666},
      {{.name = "link", .data = "../../etc/passwd", .attributes = 0120777}, 0777},
  };
  std::vector<zipFixtureEntry> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  // This name has no trailing slash; only the MS-DOS directory bit, 0x10, marks it as a directory.
  entries.push_back({.name = "dosdir", .system = testing::ZIP_SYSTEM_MSDOS, .attributes = 0x10});
  entries.push_back({.name = "private/", .attributes = 040700});
  ASSERT_TRUE(extract(entries));
  for (const auto& c : cases) {
    unsigned mode = modeOf(c.entry.name);
    EXPECT_TRUE(S_ISREG(mode)) << c.entry.name;
    EXPECT_EQ(mode & 07777, c.mode) << c.entry.name;
  }
  // A symbolic link is written as a file holding its target text.
  EXPECT_EQ(testing::readFile(at("link")), "../../etc/passwd");
  // Directories get 0755 whatever the archive says, even 0700 for "private/". The full mode is
  // compared, so the type is checked too.
  for (const char* dir : {"dosdir", "private"}) EXPECT_EQ(modeOf(dir), S_IFDIR | 0755) << dir;
}

TEST_F(ExtractTest, ReportsProgressEvery25FilesAndAtTheEnd) {
  std::vector<zipFixtureEntry> entries;
  for (int d = 0; d < 5; ++d) entries.push_back(testing::unixDir("d" + std::to_string(d) + "/"));
  // File f holds f * 100 bytes, so the first is empty and the last has 5900; even numbers are
  // deflated, odd ones stored.
  for (int f = 0; f < 60; ++f) {
    entries.push_back({.name = "d" + std::to_string(f % 5) + "/f" + std::to_string(f),
                       .data = std::string(static_cast<size_t>(f) * 100, 'a' + f % 26),
                       .deflate = f % 2 == 0});
  }
  ASSERT_TRUE(extract(entries));
  std::vector<report> reports = progress.reports();
  ASSERT_EQ(reports.size(), 5u);
  // The first total counts all entries, 5 directories and 60 files; later totals count files only.
  EXPECT_EQ(reports.front(), (report{0, 65}));
  EXPECT_EQ(reports.back(), (report{60, 60}));
  // Between the opening and closing reports come those at 25, 50 and 60 files. Workers may deliver
  // them in another order, so they are compared without one. The 60th file and the end of the run
  // each report 60 of 60, which makes five in all.
  std::vector<report> middle(reports.begin() + 1, reports.end() - 1);
  EXPECT_THAT(middle,
              ::testing::UnorderedElementsAre(report{25, 60}, report{50, 60}, report{60, 60}));
  for (int f = 0; f < 60; ++f) {
    EXPECT_EQ(testing::readFile(at("d" + std::to_string(f % 5) + "/f" + std::to_string(f))),
              std::string(static_cast<size_t>(f) * 100, 'a' + f % 26));
  }
}

TEST_F(ExtractTest, CorruptEntryFailsAtTheEndAfterEveryOtherFile) {
  // Explicit crc, size and stored values replace the ones that would fit the data, so each row
  // damages one fact. The "cut short" row keeps only the first 10 bytes of the deflated data.
  struct corruptCase {
    const char* what;
    zipFixtureEntry bad;
    const char* error;
  } cases[] = {
      {"stored, wrong CRC",
       {.name = "bad", .data = "payload bytes", .crc = 1234},
       "read bad: CRC error"},
      {"deflated, wrong CRC",
       {.name = "bad", .data = std::string(5000, 'z'), .deflate = true, .crc = 99},
       "read bad: CRC error"},
      {"deflated, wrong size",
       {.name = "bad", .data = std::string(5000, 'z'), .deflate = true, .size = 4000},
       "read bad: Zip archive inconsistent"},
      {"deflated, not deflate data",
       {.name = "bad",
        .data = std::string(5000, 'z'),
        .deflate = true,
        .stored = "\xff\xff\xff\xff"},
       "read bad: Zlib error: data error"},
      {"deflated, data cut short",
       {.name = "bad",
        .data = std::string(5000, 'z'),
        .deflate = true,
        .stored = testing::detail::rawDeflate(std::string(5000, 'z')).substr(0, 10)},
       "read bad: CRC error"},
  };
  for (const auto& c : cases) {
    std::vector<zipFixtureEntry> entries;
    for (int f = 0; f < 40; ++f) entries.push_back({.name = "f" + std::to_string(f), .data = "ok"});
    // Placed at index 17, the bad entry has good files before and after it, so stopping at the
    // first error would leave later files missing.
    entries.insert(entries.begin() + 17, c.bad);
    // A log per case keeps the reports of earlier cases out of the checks below; the fixture's
    // extract() would mix them.
    progressLog log;
    std::string exe =
        tree.file("exe", testing::appendPayload("program", testing::buildZip(entries)));
    Status status = extractPayload(openPayload(exe), target(), log.sink());
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().text, c.error) << c.what;
    for (int f = 0; f < 40; ++f) EXPECT_EQ(testing::readFile(at("f" + std::to_string(f))), "ok");
    // Of 41 files only 40 can succeed, so 41 must not be reported. The next step after 25 would be
    // 50, and a failed run sends no closing report.
    for (const report& r : log.reports()) EXPECT_LT(r.first, 41) << c.what;
    EXPECT_EQ(log.reports().back().first, 25) << c.what;  // the last was the 25th file
  }
}

TEST_F(ExtractTest, SecondExtractionReplacesTheFirst) {
  ASSERT_TRUE(extract({{.name = "old/file", .data = "1"}, {.name = "kept", .data = "old"}}));
  ASSERT_TRUE(extract({{.name = "kept", .data = "new"}}));
  // The old target is removed as a whole: "old" is not in the second archive and must not linger
  // among the new files.
  EXPECT_FALSE(exists("old"));
  EXPECT_EQ(testing::readFile(at("kept")), "new");
}

TEST_F(ExtractTest, LargeDeflatedFileRoundTrips) {
  std::string big;
  // The products reach about 2.4 billion, past a 32-bit int, hence int64_t. The text comes to a
  // little over 3 MB.
  for (int64_t i = 0; i < 300000; ++i) big += std::to_string(i * 7919) + "\n";
  // An entry without data must still produce a file.
  ASSERT_TRUE(extract({{.name = "big", .data = big, .deflate = true}, {.name = "empty"}}));
  EXPECT_EQ(testing::readFile(at("big")), big);
  EXPECT_EQ(testing::readFile(at("empty")), "");
}

// Entries up to WHOLE_ENTRY_LIMIT bytes are unpacked whole, larger ones
// streamed: on both sides of the limit the data arrives intact, and damaged
// data fails with the same error.
TEST_F(ExtractTest, EntriesOnBothSidesOfTheWholeEntryLimit) {
  scopedUmask mask(0);
  for (uint64_t size : {WHOLE_ENTRY_LIMIT, WHOLE_ENTRY_LIMIT + 1}) {
    std::string data(static_cast<size_t>(size), '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers sized in
    // powers of two, and a block lost or written twice would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
    ASSERT_TRUE(extract({{.name = "big", .data = data, .attributes = 0100750, .deflate = true},
                         {.name = "stored", .data = data}}))
        << size;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole contents.
    EXPECT_TRUE(testing::readFile(at("big")) == data) << size;
    EXPECT_TRUE(testing::readFile(at("stored")) == data) << size;
    EXPECT_EQ(modeOf("big") & 07777, 0750u) << size;

    // The data itself is intact; only the declared checksum is wrong, so both ways of reading must
    // compare it.
    Status damaged = extract({{.name = "big", .data = data, .deflate = true, .crc = 7}});
    ASSERT_FALSE(damaged) << size;
    EXPECT_EQ(damaged.error().text, "read big: CRC error") << size;
  }
}

// A payload stores a symbolic link as the file it points to: files with the
// same stored bytes are unpacked once, each written with its own mode. A file
// with the same declared facts but other stored bytes is checked on its own
// and fails as the streamed reading fails.
TEST_F(ExtractTest, SameStoredBytesUnderSeveralNames) {
  scopedUmask mask(0);
  std::string data;
  for (int i = 0; data.size() < 200000; ++i) data += std::to_string(i * 7919) + "\n";
  std::string damaged = testing::detail::rawDeflate(data);
  // Changing one byte in the middle keeps the stored length, so only the bytes themselves tell
  // this entry from the other three.
  damaged[damaged.size() / 2] ^= 0x55;
  std::vector<zipFixtureEntry> entries = {
      {.name = "bin/tool", .data = data, .attributes = 0100755, .deflate = true},
      {.name = "bin/link", .data = data, .attributes = 0100700, .deflate = true},
      {.name = "share/copy", .data = data, .attributes = 0100644, .deflate = true},
      {.name = "share/damaged", .data = data, .deflate = true, .stored = damaged},
  };
  // The same entries as a bare ZIP file, because streamedError reads the archive from offset 0,
  // with no program in front.
  std::string zip = tree.file("plain.zip", testing::buildZip(entries));
  Status status = extract(entries);
  ASSERT_FALSE(status);
  // Index 3 is "share/damaged". What zlib reports for a changed byte depends on the compressed
  // data, so the expected text comes from streaming that entry rather than from a fixed string.
  EXPECT_EQ(status.error().text, streamedError(zip, 3));
  for (const char* name : {"bin/tool", "bin/link", "share/copy"}) {
    EXPECT_TRUE(testing::readFile(at(name)) == data) << name;
  }
  // Sharing the unpacked data must not share the mode: each name keeps the one from its own entry.
  EXPECT_EQ(modeOf("bin/tool") & 07777, 0755u);
  EXPECT_EQ(modeOf("bin/link") & 07777, 0700u);
  EXPECT_EQ(modeOf("share/copy") & 07777, 0644u);
}

// The workers unpack their first files while the directories are made: a
// directory that cannot be made ends the extraction with its error, and no
// file is written.
TEST_F(ExtractTest, DirectoryThatCannotBeMadeStopsEveryFile) {
  std::string big;
  for (int64_t i = 0; i < 300000; ++i) big += std::to_string(i * 7919) + "\n";
  // 300 characters exceed the 255 that common file systems allow for one name, so mkdir fails even
  // for root.
  const std::string tooLong(300, 'x');
  // The large entry comes first, so unpacking can be under way when the directory fails.
  std::vector<zipFixtureEntry> entries = {{.name = "big", .data = big, .deflate = true}};
  for (int f = 0; f < 20; ++f) entries.push_back({.name = "f" + std::to_string(f), .data = "ok"});
  entries.push_back({.name = tooLong + "/file", .data = "ok"});
  Status status = extract(entries);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "mkdir " + at(tooLong) + ": File name too long");
  // The target itself was made, but even the files that need no further directory are held back.
  EXPECT_TRUE(std::filesystem::is_empty(target()));
  // Only the opening report was sent: 1 large file, 20 small ones and the one under the long name
  // make 22.
  EXPECT_THAT(progress.reports(), ::testing::ElementsAre(report{0, 22}));
}

TEST_F(ExtractTest, NotAnArchive) {
  std::string exe = tree.file("exe", testing::appendPayload("program", "PK but nothing more"));
  Status status = extractPayload(openPayload(exe), target(), progress.sink());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "zip: Not a zip archive");
  // The opening report needs the number of entries, which is unknown when the archive cannot be
  // read.
  EXPECT_TRUE(progress.reports().empty());
}

TEST_F(ExtractTest, TargetThatCannotBeMade) {
  // With a plain file in the parent's place, clearing the old target is the step that fails, which
  // is why the error says "remove" and not "mkdir".
  tree.file("cache/Zorvin", "a file where the product directory belongs");
  Status status = extract({{.name = "a", .data = "x"}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "remove " + target() + ": Not a directory");
}

}  // namespace
}  // namespace zorvin
