#include "db/upgrade_record.h"

#include <gtest/gtest.h>

#include "db/pg_major.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

TEST(MajorOf, ReadsTheLeadingMajorVersion) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"15\n", 15},
      {"17.12", 17},
      {"postgres (PostgreSQL) 17.12\n", 17},
      {"postgres (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n", 15},
      {"9.6", 9},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"15abc", std::nullopt},
      {"0", std::nullopt},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(majorOf(text), major) << text;
}

TEST(UpgradeRecord, ReadsWhatWasWrittenAndNothingWhenAbsent) {
  testing::TempTree tree;
  std::string data = tree.dir("data");
  auto none = readUpgradeRecord(data);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  upgradeRecord written{.step = upgradeStep::exchanging,
                        .fromMajor = 15,
                        .toMajor = 17,
                        .oldPrograms = data + "/postgresql-15",
                        .neededBytes = 5000000000ULL,
                        .worker = 4242,
                        .upgradedAt = 1700000000,
                        .runningSince = 1700000100,
                        .analyzed = true};
  ASSERT_TRUE(writeUpgradeRecord(data, written));
  auto read = readUpgradeRecord(data);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(stepName((*read)->step), "exchanging");
  EXPECT_EQ((*read)->fromMajor, 15);
  EXPECT_EQ((*read)->toMajor, 17);
  EXPECT_EQ((*read)->oldPrograms, written.oldPrograms);
  EXPECT_EQ((*read)->neededBytes, written.neededBytes);
  EXPECT_EQ((*read)->worker, 4242);
  EXPECT_EQ((*read)->runningSince, 1700000100);
  EXPECT_TRUE((*read)->analyzed);

  ASSERT_TRUE(removeUpgradeRecord(data));
  EXPECT_FALSE(*readUpgradeRecord(data));
  EXPECT_TRUE(removeUpgradeRecord(data));
}

TEST(UpgradeRecord, AnUnknownStepIsNoRecord) {
  testing::TempTree tree;
  std::string data = tree.dir("data");
  tree.file("data/pg-upgrade.json", "{\"step\":\"sideways\"}\n");
  auto read = readUpgradeRecord(data);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, data + "/pg-upgrade.json: not an upgrade record");
}

}  // namespace
}  // namespace zorvin
