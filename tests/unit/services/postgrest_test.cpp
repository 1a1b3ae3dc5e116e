#include "services/postgrest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/secret.h"
#include "support/free_port.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::freeTCPPort;
using testing::readFile;
using testing::TempTree;

constexpr const char* SECRET = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* JWK =
    R"({"alg":"ES256","crv":"P-256","kid":"zorvin-hub","kty":"EC","use":"sig","x":"AAA","y":"BBB"})";

TEST(QuotedConfigValue, Escapes) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"public", R"("public")"},
      {R"({"a":"b"})", R"("{\"a\":\"b\"}")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"tab\there\nline\r", R"("tab\there\nline\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b\x7f", R"("\u001b\u007f")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedConfigValue(c.text), c.quoted);
}

TEST(PostgrestConfig, EightLinesExactly) {
  EXPECT_EQ(postgrestConfig("postgresql://authenticator:abc@127.0.0.1:54322/zorvin", JWK, 3211),
            "db-uri = \"postgresql://authenticator:abc@127.0.0.1:54322/zorvin\"\n"
            "db-schemas = \"public\"\n"
            "db-anon-role = \"anon\"\n"
            "db-extra-search-path = \"public, extensions\"\n"
            "jwt-secret = "
            R"("{\"alg\":\"ES256\",\"crv\":\"P-256\",\"kid\":\"zorvin-hub\",\"kty\":\"EC\",)"
            R"(\"use\":\"sig\",\"x\":\"AAA\",\"y\":\"BBB\"}")"
            "\n"
            "jwt-aud = \"authenticated\"\n"
            "server-host = \"127.0.0.1\"\n"
            "server-port = 3211\n");
}

class StartPostgREST : public ::testing::Test {
 protected:
  void SetUp() override {
    setSealedSecret(SECRET);
    l_.data = tree_.dir("data");
    // Exits at once: these tests look at the file, not at the service.
    l_.postgrest = tree_.file("bin/postgrest", "#!/bin/sh\nexit 0\n", true);
  }
  void TearDown() override { setSealedSecret(""); }
  std::string conf() const { return readFile(tree_.path("data/postgrest.conf")); }
  std::string expected(int pgPort) const {
    return postgrestConfig("postgresql://authenticator:" + std::string(SECRET) +
                               "@127.0.0.1:" + std::to_string(pgPort) + "/zorvin",
                           JWK, restPort_);
  }

  TempTree tree_;
  layout l_;
  const int restPort_ = freeTCPPort();
};

TEST_F(StartPostgREST, MissingKeyWritesNothing) {
  Status status = startPostgREST(54322, restPort_, l_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "open " + tree_.path("data/jwt.pub.jwk") + ": No such file or directory");
  struct stat st {};
  EXPECT_NE(::stat(tree_.path("data/postgrest.conf").c_str(), &st), 0);
}

TEST_F(StartPostgREST, WritesTheConfigurationOwnerOnly) {
  tree_.file("data/jwt.pub.jwk", std::string(JWK) + "\n");
  Status status = startPostgREST(54322, restPort_, l_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "postgrest stopped while starting on port " + std::to_string(restPort_));

  EXPECT_EQ(conf(), expected(54322));
  struct stat st {};
  ASSERT_EQ(::stat(tree_.path("data/postgrest.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StartPostgREST, RewritesTheSameTextWithOrWithoutLineEnd) {
  tree_.file("data/jwt.pub.jwk", JWK);
  (void)startPostgREST(54322, restPort_, l_);
  EXPECT_EQ(conf(), expected(54322));
  tree_.file("data/jwt.pub.jwk", std::string("  ") + JWK + "\r\n");
  (void)startPostgREST(54322, restPort_, l_);
  EXPECT_EQ(conf(), expected(54322));
}

TEST_F(StartPostgREST, ExistingFileIsTruncatedAndMadePrivate) {
  tree_.file("data/jwt.pub.jwk", JWK);
  std::string path = tree_.file("data/postgrest.conf", std::string(4096, 'x'));
  ::chmod(path.c_str(), 0644);  // it carries the database secret
  (void)startPostgREST(6543, restPort_, l_);
  EXPECT_EQ(conf(), expected(6543));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StartPostgREST, SecretIsPercentEncodedInTheURI) {
  setSealedSecret("p@ss/word:\"x");
  tree_.file("data/jwt.pub.jwk", JWK);
  (void)startPostgREST(5432, restPort_, l_);
  EXPECT_EQ(conf().substr(0, conf().find('\n')),
            "db-uri = \"postgresql://authenticator:p%40ss%2Fword%3A%22x@127.0.0.1:5432/zorvin\"");
}

}  // namespace
}  // namespace zorvin
