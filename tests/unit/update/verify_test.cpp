#include "update/verify.h"

#include <gtest/gtest.h>

#include "signing.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::signWithTestKey;
using testing::testPublicKey;

class VerifyArchive : public ::testing::Test {
 protected:
  testing::TempTree tree;
  const std::string content = std::string("PK\x03\x04 the archive", 17) + std::string(100000, 'z');
  const std::string archive = tree.file("zorvin-update-1.zip", content);
};

TEST_F(VerifyArchive, AcceptsTheVendorsSignature) {
  std::string signature = signWithTestKey(content);
  ASSERT_EQ(signature.size(), 88u);
  Status status = verifyArchiveWith(archive, signature, testPublicKey());
  EXPECT_TRUE(status) << status.error().text;
  // Signatures may be wrapped or padded with white space in a manifest.
  std::string wrapped = " " + signature.substr(0, 40) + "\n" + signature.substr(40) + " ";
  EXPECT_TRUE(verifyArchiveWith(archive, wrapped, testPublicKey()));
}

TEST_F(VerifyArchive, AcceptsAnEmptyArchiveSignedAsSuch) {
  std::string empty = tree.file("empty.zip", "");
  EXPECT_TRUE(verifyArchiveWith(empty, signWithTestKey(""), testPublicKey()));
  EXPECT_FALSE(verifyArchiveWith(empty, signWithTestKey(content), testPublicKey()));
}

TEST_F(VerifyArchive, RefusesWhatTheKeyDidNotSign) {
  std::string tampered = content;
  tampered[tampered.size() / 2] ^= 1;
  std::string other = tree.file("other.zip", tampered);
  std::string good = signWithTestKey(content);
  std::string flipped = signWithTestKey(tampered);
  // A different, valid key: the signature of one key never holds for another.
  const std::string strangerKey = "Szj/JiKSG8/ZFanmY7rhh2n1UnkBfJ68qjKkB+4iAYo=";
  struct testCase {
    std::string path;
    std::string signature;
    std::string key;
    std::string error;
  };
  const testCase cases[] = {
      {other, good, testPublicKey(), "the signature does not match the archive"},
      {archive, flipped, testPublicKey(), "the signature does not match the archive"},
      {archive, good, strangerKey, "the signature does not match the archive"},
      {archive, "", testPublicKey(), "the feed gave no signature"},
      {archive, "  \n", testPublicKey(), "the feed gave no signature"},
      {archive, good.substr(0, 84), testPublicKey(), "the signature is not 64 bytes of base64"},
      {archive, good + "AAAA", testPublicKey(), "the signature is not 64 bytes of base64"},
      {archive, "not*base64", testPublicKey(), "the signature is not 64 bytes of base64"},
      {archive, good, "", "this build has no update key"},
      {archive, good, "AAAA", "the update key is not valid"},
      {archive, good, "%%%", "the update key is not valid"},
      {tree.path("missing.zip"), good, testPublicKey(),
       "open " + tree.path("missing.zip") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Status status = verifyArchiveWith(c.path, c.signature, c.key);
    ASSERT_FALSE(status) << c.signature << " / " << c.key;
    EXPECT_EQ(status.error().text, c.error) << c.signature << " / " << c.key;
  }
}

}  // namespace
}  // namespace zorvin
