#include "db/verifier_record.h"

#include <gtest/gtest.h>

#include "db_fixtures.h"

namespace zorvin {
namespace {

using testing::TempTree;

const fileIdentity SECRET_FILE{
    .device = 2049, .inode = 1u << 31, .size = 48, .modifiedNs = 1, .changedNs = 2};

TEST(VerifierRecord, ReadsBackWhatWasWrittenAndNothingElse) {
  TempTree tree;
  verifierRecord written{.secretFile = SECRET_FILE,
                         .verifiers = {{"postgres", "SCRAM-SHA-256$4096:a$b:c"}}};
  ASSERT_TRUE(writeVerifierRecord(tree.path("record"), written));
  auto read = readVerifierRecord(tree.path("record"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->secretFile, SECRET_FILE);
  EXPECT_EQ(read->verifiers, written.verifiers);
  EXPECT_EQ(testing::modeOf(tree.path("record")), 0600);

  const char* const unreadable[] = {
      "",
      "not json",
      R"({"verifiers": {}})",
      R"({"secret_file": {"device": 1}, "verifiers": {}})",
      R"({"secret_file": {"device": 1, "inode": 1, "size": 1, "modified_ns": 1,
          "changed_ns": 1}, "verifiers": {"postgres": 1}})",
  };
  for (const char* content : unreadable) {
    tree.file("record", content);
    EXPECT_FALSE(readVerifierRecord(tree.path("record"))) << content;
  }
  EXPECT_FALSE(readVerifierRecord(tree.path("missing")));
}

TEST(VerifierRecord, VouchesOnlyForTheVerifierItNamesFromTheSameSecretFile) {
  verifierRecord record{.secretFile = SECRET_FILE,
                        .verifiers = {{"postgres", "V"}, {"authenticator", ""}}};
  fileIdentity touched = SECRET_FILE;
  touched.changedNs += 1;
  EXPECT_TRUE(recordVouches(record, SECRET_FILE, "postgres", "V"));
  EXPECT_FALSE(recordVouches(record, SECRET_FILE, "postgres", "W"));
  EXPECT_FALSE(recordVouches(record, touched, "postgres", "V"));
  EXPECT_FALSE(recordVouches(record, std::nullopt, "postgres", "V"));
  EXPECT_FALSE(recordVouches(std::nullopt, SECRET_FILE, "postgres", "V"));
  EXPECT_FALSE(recordVouches(record, SECRET_FILE, "other", "V"));
  EXPECT_FALSE(recordVouches(record, SECRET_FILE, "authenticator", ""));  // no password at all
}

}  // namespace
}  // namespace zorvin
