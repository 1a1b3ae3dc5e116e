#include "db/secret.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <regex>

#include "db/saslprep.h"
#include "db/scram.h"
#include "db_fixtures.h"

namespace zorvin {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempTree;

const std::regex secretPattern("[0-9a-f]{48}");

TEST(DbSecret, NewDirectoryGetsOneSecretThatLaterCallsReturn) {
  TempTree tree;
  auto first = dbSecret(tree.root());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(std::regex_match(*first, secretPattern)) << *first;
  EXPECT_EQ(readFile(tree.path("db.key")), *first);
  EXPECT_EQ(modeOf(tree.path("db.key")), 0600);

  auto second = dbSecret(tree.root());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(DbSecret, TrailingLineFeedIsNotPartOfTheSecretAndTheFileStays) {
  TempTree tree;
  std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef";
  tree.file("db.key", digits + "\n");
  auto secret = dbSecret(tree.root());
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, digits);
  EXPECT_EQ(readFile(tree.path("db.key")), digits + "\n");
}

TEST(DbSecret, AnyNonBlankContentIsTheSecret) {
  TempTree tree;
  tree.file("db.key", "  hand edited@secret \n");
  auto secret = dbSecret(tree.root());
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, "hand edited@secret");
}

TEST(DbSecret, BlankFileIsReplacedWithANewSecretOnlyTheHubCanRead) {
  TempTree tree;
  ::chmod(tree.file("db.key", " \n\t\n").c_str(), 0644);
  auto secret = dbSecret(tree.root());
  ASSERT_TRUE(secret);
  EXPECT_TRUE(std::regex_match(*secret, secretPattern));
  EXPECT_EQ(readFile(tree.path("db.key")), *secret);
  EXPECT_EQ(modeOf(tree.path("db.key")), 0600);
}

TEST(DbSecret, UnwritableDirectoryGivesTheWriteError) {
  TempTree tree;
  auto secret = dbSecret(tree.path("missing"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text,
            "open " + tree.path("missing") + "/db.key: No such file or directory");
}

TEST(ClinicDatabaseURI, SecretIsPercentEncoded) {
  setSealedSecret("0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(clinicDatabaseURI("authenticator", 54999),
            "postgresql://authenticator:0123456789abcdef0123456789abcdef0123456789abcdef@"
            "127.0.0.1:54999/zorvin");
  setSealedSecret("p@ss/w:rd?#x%~");
  EXPECT_EQ(clinicDatabaseURI("postgres", 1),
            "postgresql://postgres:p%40ss%2Fw%3Ard%3F%23x%25~@127.0.0.1:1/zorvin");
  setSealedSecret("");
}

TEST(ScramVerifier, MatchesAnIndependentComputation) {
  // The password and salt of RFC 7677's example; the keys were computed with
  // Python's hashlib and hmac.
  Bytes salt = {0x5b, 0x6d, 0x99, 0x68, 0x9d, 0x12, 0x35, 0x8e,
                0xec, 0xa0, 0x4b, 0x14, 0x12, 0x36, 0xfa, 0x81};
  auto verifier = scramVerifier("pencil", salt);
  ASSERT_TRUE(verifier) << verifier.error().text;
  EXPECT_EQ(*verifier,
            "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$"
            "WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
            "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
}

TEST(ScramVerifier, FreshVerifiersHaveSixteenByteSaltsThatDiffer) {
  auto a = newScramVerifier("secret");
  auto b = newScramVerifier("secret");
  ASSERT_TRUE(a && b);
  const std::regex form(
      R"(SCRAM-SHA-256\$4096:[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=:[A-Za-z0-9+/]{43}=)");
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(SaslPrep, PreparesAsLibpqDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii\x07 stays", "plain ascii\x07 stays"},  // ASCII is never touched
      {"\uff53\uff45\uff43\uff52\uff45\uff54", "secret"},
      {"a\u00a0b\u2003c", "a b c"},        // non-ASCII spaces
      {"soft\u00adhyphen", "softhyphen"},  // mapped to nothing
      {"\u2168", "IX"},                    // NFKC
      {"\u00ad", "\u00ad"},                // nothing left: raw
      {"caf\u00e9\x07", "caf\u00e9\x07"},  // prohibited control character: raw
      {"\u05d0a\u05d1", "\u05d0a\u05d1"},  // bidirectional rule broken: raw
      {"\xff\xfe", "\xff\xfe"},            // not UTF-8: raw
      {"\u0221", "\u0221"},                // unassigned in Unicode 3.2: raw
  };
  for (const auto& [typed, prepared] : cases) EXPECT_EQ(saslPrep(typed), prepared) << typed;
}

TEST(ScramVerifier, MatchesOnlyItsOwnPassword) {
  auto verifier = newScramVerifier("\uff53\uff45\uff43\uff52\uff45\uff54");
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(scramVerifierMatches(*verifier, "secret"));
  EXPECT_FALSE(scramVerifierMatches(*verifier, "Secret"));
  const char* const unreadable[] = {"", "md5abc", "SCRAM-SHA-256$x:c2FsdA==$a:b",
                                    "SCRAM-SHA-256$4096:***$a:b",
                                    "SCRAM-SHA-256$99999999:c2FsdA==$a:b"};
  for (const char* stored : unreadable) EXPECT_FALSE(scramVerifierMatches(stored, "")) << stored;
}

TEST(Encodings, Base64Forms) {
  Bytes bytes = {0x00, 0x0f, 0xf0, 0xfb, 0xff};
  EXPECT_EQ(base64(bytes), "AA/w+/8=");
  EXPECT_EQ(base64url(bytes), "AA_w-_8");
  EXPECT_EQ(base64url(Bytes{}), "");
}

// OpenSSL is set up without its error texts; a failure still says which
// error it was, in the form `openssl errstr` reads, and leaves no error queued.
TEST(OpenSSLError, NamesTheErrorCodeAndEmptiesTheQueue) {
  ASSERT_EQ(EVP_MD_fetch(nullptr, "no-such-digest", nullptr), nullptr);
  std::string text = opensslError("digest").text;
  EXPECT_TRUE(std::regex_match(text, std::regex("digest: error:[0-9A-F]{8}"))) << text;
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(opensslError("digest").text, "digest: failed");
}

}  // namespace
}  // namespace zorvin
