/*
 * Pins down the backup catalog's text formats and its choice of folder. Names and manifests are
 * checked in both directions, built and then read back, so a change to one side alone shows up
 * here. Row counts and damaged input are checked against exact error texts. The last test works on
 * a temporary tree, where a folder, a plain file and a missing path stand for the possible
 * settings.
 */
#include "backup/catalog.h"

#include <gtest/gtest.h>

#include "backup/manifest.h"
#include "backup/pg_tools.h"
#include "backup/place.h"
#include "base/paths.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

TEST(BackupCatalog, OnlyTheNamesItGivesNameABackup) {
  const std::time_t t = 1798768800;  // 2027-01-01 02:00 UTC
  EXPECT_EQ(backupName(t, 0), "backup-20270101-020000Z");
  EXPECT_EQ(backupName(t, 3), "backup-20270101-020000Z-3");
  for (const char* good : {"backup-20270101-020000Z", "backup-20270101-020000Z-12"}) {
    EXPECT_TRUE(isBackupName(good)) << good;
  }
  // Each entry breaks one part of the form: missing time, missing Z, an empty or non-numeric
  // suffix, a letter among the digits. The entries with slashes or a leading dot show that the
  // whole string must match, so a valid name inside a path or behind a prefix is refused.
  for (const char* bad : {"", "backup-", "backup-20270101-020000", "backup-20270101-020000Z-",
                          "backup-20270101-020000Z-x", "backup-2027010a-020000Z",
                          "backup-20270101-020000Z/../x", ".partial-backup-20270101-020000Z",
                          "../backup-20270101-020000Z"}) {
    EXPECT_FALSE(isBackupName(bad)) << bad;
  }
}

TEST(BackupCatalog, TheManifestReadsBackWhatWasWritten) {
  backupManifest written{"2027.1.2.1", "15.10", 1798768800, "nightly",
                         {{"clinic.dump", 1234, "ab01", 0600}, {"jwt.pub.pem", 10, "cd", 0644}},
                         {{"public.patients", 7}, {"auth.users", 2}}};
  // The round trip is compared as text, so one comparison covers whatever the manifest writes.
  auto read = parseManifest(manifestText(written));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(manifestText(*read), manifestText(written));
  EXPECT_EQ(read->parts[1].mode, 0644u);
  // hub_version is present, so the lookup fails at the next key, and the JSON library's own
  // message is passed on behind "manifest: ".
  EXPECT_EQ(parseManifest("{\"hub_version\": \"1\"}").error().text,
            "manifest: [json.exception.out_of_range.403] key 'postgres_version' not found");
}

TEST(BackupCatalog, RowCountLines) {
  // The last bar separates name from count: "odd|name.t|12" gives the name "odd|name.t" and 12.
  auto counts = parseRowCounts("public.patients|7\nauth.users|0\nodd|name.t|12\n");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, std::uint64_t>{
                         {"public.patients", 7}, {"auth.users", 0}, {"odd|name.t", 12}}));
  EXPECT_EQ(parseRowCounts("").value(), (std::map<std::string, std::uint64_t>{}));
  for (const char* bad : {"public.patients", "public.patients|", "|3", "t|-1", "t|3 rows"}) {
    EXPECT_EQ(parseRowCounts(bad).error().text,
              std::string("row counts: bad line \"") + bad + "\"");
  }
}

TEST(BackupCatalog, TheNamedPlaceOnlyWhenItCanBeWritten) {
  testing::TempTree tree;
  std::string data = tree.dir("data");
  std::string disk = tree.dir("disk");
  std::string notFolder = tree.file("file");
  std::string fallback = data + "/backups";
  struct placeCase {
    std::string setting;
    backupPlace place;
  };
  const placeCase cases[] = {
      {"", {fallback, "", false}},
      {disk, {disk, disk, false}},
      {tree.path("unplugged"), {fallback, tree.path("unplugged"), true}},
      {notFolder, {fallback, notFolder, true}},
  };
  for (const auto& c : cases) {
    backupPlace chosen = chooseBackupPlace(data, c.setting);
    EXPECT_EQ(std::tie(chosen.dir, chosen.wanted, chosen.fellBack),
              std::tie(c.place.dir, c.place.wanted, c.place.fellBack))
        << c.setting;
  }
  // Choosing must not create the missing folder, or an absent disk would look present the next
  // time.
  EXPECT_FALSE(isDir(tree.path("unplugged")));
}

}  // namespace
}  // namespace zorvin
