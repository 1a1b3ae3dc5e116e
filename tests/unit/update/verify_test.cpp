/*
 * Signs statements about an archive with the test key and checks when the verification accepts
 * them. A statement joins a context line, the version, the platform and the archive's SHA-256, so
 * a signature holds for that one combination. The fixture writes an archive, builds statements
 * from its digest and passes the key explicitly, which keeps these tests independent of the key
 * chosen for the whole program. The refusals change one input at a time and compare the exact
 * message.
 */
#include "update/verify.h"

#include <gtest/gtest.h>

#include "signing.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::signWithTestKey;
using testing::testPublicKey;

constexpr const char* VERSION = "2026.12.1";
constexpr const char* PLATFORM = "darwin/amd64";

TEST(UpdateStatement, BindsContextVersionPlatformAndDigest) {
  // Every field ends with a newline, the last one too. Signer and verifier must build the same
  // bytes, so any change to this layout makes existing signatures fail.
  EXPECT_EQ(updateStatement("2026.12", "darwin_amd64", "ab01"),
            "zorvin-update-v2\n2026.12\ndarwin_amd64\nab01\n");
  EXPECT_EQ(platformMember("darwin/amd64"), "darwin_amd64");
  EXPECT_EQ(platformMember("windows/amd64"), "windows_amd64");
}

TEST(FileSHA256, GivesTheLowercaseHexDigest) {
  testing::TempTree tree;
  // The empty file shows that a digest is given even when there is nothing to read.
  EXPECT_EQ(*fileSHA256(tree.file("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*fileSHA256(tree.file("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = fileSHA256(tree.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + tree.path("missing") + ": No such file or directory");
}

TEST(TrustedUpdateKey, IsTheBuildsUnlessTheProgramChoseAnother) {
  // This test program chose nothing yet: the build's key, which is empty here
  // unless the build was given the vendor's.
  EXPECT_NE(trustedUpdateKey(), testPublicKey());
  // The choice outlasts this call, so the check for the build's own key has to come first.
  trustUpdateKey(testPublicKey());
  EXPECT_EQ(trustedUpdateKey(), testPublicKey());
}

class VerifyArchive : public ::testing::Test {
 protected:
  testing::TempTree tree;
  // The length 17 takes in the literal's closing null byte, so the content has a zero byte early
  // on and would be cut short if handled as a C string. With the filler it is 100017 bytes long.
  const std::string content = std::string("PK\x03\x04 the archive", 17) + std::string(100000, 'z');
  const std::string archive = tree.file("zorvin-update-1.zip", content);

  std::string statementFor(const std::string& version, const std::string& member,
                           const std::string& path) {
    // The digest is used without a check, so the path must name a readable file.
    return updateStatement(version, member, *fileSHA256(path));
  }
  Status verify(const std::string& path, const std::string& version, const std::string& signature,
                const std::string& key) {
    return verifyArchiveWith(
        {.path = path, .version = version, .platform = PLATFORM, .signature = signature}, key);
  }
};

TEST_F(VerifyArchive, AcceptsTheVendorsStatement) {
  std::string signature = signWithTestKey(statementFor(VERSION, "darwin_amd64", archive));
  // 64 signature bytes make 22 groups of four base64 characters, the last one padded.
  ASSERT_EQ(signature.size(), 88u);
  Status status = verify(archive, VERSION, signature, testPublicKey());
  EXPECT_TRUE(status) << status.error().text;
  // Signatures may be wrapped or padded with white space in a manifest.
  std::string wrapped = " " + signature.substr(0, 40) + "\n" + signature.substr(40) + " ";
  EXPECT_TRUE(verify(archive, VERSION, wrapped, testPublicKey()));
}

TEST_F(VerifyArchive, RefusesWhatTheKeyDidNotSign) {
  std::string tampered = content;
  // Flips one bit in the middle of the filler: the length stays the same and only the digest
  // changes.
  tampered[tampered.size() / 2] ^= 1;
  std::string other = tree.file("other.zip", tampered);
  std::string good = signWithTestKey(statementFor(VERSION, "darwin_amd64", archive));
  // A different, valid key: the signature of one key never holds for another.
  const std::string strangerKey = "Szj/JiKSG8/ZFanmY7rhh2n1UnkBfJ68qjKkB+4iAYo=";
  const std::string mismatch = "the signature does not match this version, platform and archive";
  struct testCase {
    std::string what;
    std::string path;
    std::string version;
    std::string signature;
    std::string key;
    std::string error;
  };
  // Apart from the row for the missing archive, the inputs are the good ones with a single change.
  // The other-context row swaps the first 16 characters, "zorvin-update-v2", for the v1 text and
  // signs the rest as it was. The short signature keeps 84 characters, which decode to 63 bytes,
  // and the long one has a further group after the padding. The key "AAAA" is proper base64 but
  // gives only 3 bytes, where an Ed25519 key has 32.
  const testCase cases[] = {
      {"another archive", other, VERSION, good, testPublicKey(), mismatch},
      {"old archive offered as newer", archive, "2099.1", good, testPublicKey(), mismatch},
      {"version not as signed", archive, " 2026.12.1", good, testPublicKey(), mismatch},
      {"signed for arm64", archive, VERSION,
       signWithTestKey(statementFor(VERSION, "darwin_arm64", archive)), testPublicKey(), mismatch},
      {"the archive's bytes alone", archive, VERSION, signWithTestKey(content), testPublicKey(),
       mismatch},
      {"another context", archive, VERSION,
       signWithTestKey("zorvin-update-v1" +
                       statementFor(VERSION, "darwin_amd64", archive).substr(16)),
       testPublicKey(), mismatch},
      {"stranger key", archive, VERSION, good, strangerKey, mismatch},
      {"no signature", archive, VERSION, "", testPublicKey(), "the feed gave no signature"},
      {"blank signature", archive, VERSION, "  \n", testPublicKey(), "the feed gave no signature"},
      {"short", archive, VERSION, good.substr(0, 84), testPublicKey(),
       "the signature is not 64 bytes of base64"},
      {"long", archive, VERSION, good + "AAAA", testPublicKey(),
       "the signature is not 64 bytes of base64"},
      {"not base64", archive, VERSION, "not*base64", testPublicKey(),
       "the signature is not 64 bytes of base64"},
      {"no key", archive, VERSION, good, "", "this build has no update key"},
      {"short key", archive, VERSION, good, "AAAA", "the update key is not valid"},
      {"garbled key", archive, VERSION, good, "%%%", "the update key is not valid"},
      {"missing archive", tree.path("missing.zip"), VERSION, good, testPublicKey(),
       "open " + tree.path("missing.zip") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Status status = verify(c.path, c.version, c.signature, c.key);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().text, c.error) << c.what;
  }
}

}  // namespace
}  // namespace zorvin
