#include "db/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "db/crypto.h"
#include "db_fixtures.h"

namespace zorvin {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempTree;

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

// The coordinate as 32 big-endian bytes.
Bytes coordinateBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  Bytes bytes(32);
  BN_bn2binpad(value, bytes.data(), 32);
  BN_free(value);
  return bytes;
}

KeyPtr readPublicPEM(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  KeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

KeyPtr readPrivatePEM(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

TEST(EnsureKey, WritesTheThreeFilesOfOneKeyPair) {
  TempTree tree;
  ASSERT_TRUE(ensureKey(tree.root()));
  EXPECT_EQ(modeOf(tree.path("jwt.pem")), 0600);
  EXPECT_EQ(modeOf(tree.path("jwt.pub.pem")), 0644);
  EXPECT_EQ(modeOf(tree.path("jwt.pub.jwk")), 0644);

  std::string privatePEM = readFile(tree.path("jwt.pem"));
  std::string publicPEM = readFile(tree.path("jwt.pub.pem"));
  EXPECT_EQ(privatePEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(publicPEM.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  KeyPtr privateKey = readPrivatePEM(privatePEM);
  KeyPtr publicKey = readPublicPEM(publicPEM);
  ASSERT_TRUE(privateKey && publicKey);
  EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), publicKey.get()), 1);
  char group[64] = {};
  EVP_PKEY_get_utf8_string_param(publicKey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                 nullptr);
  EXPECT_STREQ(group, "prime256v1");

  std::string jwk = readFile(tree.path("jwt.pub.jwk"));
  EXPECT_EQ(
      jwk.rfind(R"({"alg":"ES256","crv":"P-256","kid":"zorvin-hub","kty":"EC","use":"sig","x":")",
                0),
      0u)
      << jwk;
  EXPECT_EQ(jwk.back(), '}');
  auto parsed = nlohmann::json::parse(jwk);
  EXPECT_EQ(parsed.size(), 7u);
  EXPECT_EQ(parsed["x"], base64url(coordinateBytes(publicKey.get(), OSSL_PKEY_PARAM_EC_PUB_X)));
  EXPECT_EQ(parsed["y"], base64url(coordinateBytes(publicKey.get(), OSSL_PKEY_PARAM_EC_PUB_Y)));
}

// A valid private key is never replaced: the public halves a cut left
// missing, empty or torn are derived from it again.
TEST(EnsureKey, PresentPrivateKeyIsKeptAndItsPublicHalvesMended) {
  TempTree tree;
  ASSERT_TRUE(ensureKey(tree.root()));
  std::string privatePEM = readFile(tree.path("jwt.pem"));
  std::string publicPEM = readFile(tree.path("jwt.pub.pem"));
  std::string jwk = readFile(tree.path("jwt.pub.jwk"));
  std::filesystem::remove(tree.path("jwt.pub.jwk"));
  tree.file("jwt.pub.pem", publicPEM.substr(0, publicPEM.size() / 2));
  ASSERT_TRUE(ensureKey(tree.root()));
  EXPECT_EQ(readFile(tree.path("jwt.pem")), privatePEM);
  EXPECT_EQ(readFile(tree.path("jwt.pub.pem")), publicPEM);
  EXPECT_EQ(readFile(tree.path("jwt.pub.jwk")), jwk);
}

// What a cut or a hand leaves in "jwt.pem" is not a key: a new pair replaces
// it, its public halves with it.
TEST(EnsureKey, EmptyOrDamagedPrivateKeyGivesANewPair) {
  KeyPtr otherCurve(EVP_EC_gen("secp384r1"));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, otherCurve.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  const std::string p384(data, static_cast<size_t>(size));
  BIO_free(bio);
  const std::string oldPublic = "stale public half";
  for (const std::string& damaged : {std::string(), std::string(4096, '\0'),
                                     std::string("-----BEGIN PRIVATE KEY-----\nMIGH"), p384}) {
    TempTree tree;
    tree.file("jwt.pem", damaged);
    tree.file("jwt.pub.pem", oldPublic);
    ASSERT_TRUE(ensureKey(tree.root()));
    KeyPtr privateKey = readPrivatePEM(readFile(tree.path("jwt.pem")));
    KeyPtr publicKey = readPublicPEM(readFile(tree.path("jwt.pub.pem")));
    ASSERT_TRUE(privateKey && publicKey) << damaged.size();
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), publicKey.get()), 1);
    EXPECT_EQ(nlohmann::json::parse(readFile(tree.path("jwt.pub.jwk")))["x"],
              base64url(coordinateBytes(publicKey.get(), OSSL_PKEY_PARAM_EC_PUB_X)));
  }
}

// No key is trusted for merely existing: a folder in its place is an error,
// never passed over.
TEST(EnsureKey, DirectoryNamedLikeThePrivateKeyIsAnError) {
  TempTree tree;
  tree.dir("jwt.pem");
  Status status = ensureKey(tree.root());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "rename " + tree.path("jwt.pem") + ": Is a directory");
}

TEST(EnsureKey, UnwritableDirectoryGivesTheWriteError) {
  TempTree tree;
  std::string dir = tree.dir("locked");
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Status status = ensureKey(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "open " + dir + "/jwt.pem: Permission denied");
}

TEST(PublicJWK, CoordinateWithALeadingZeroByteKeepsAll32Bytes) {
  // About one key in 256 has such an X coordinate; look for one.
  for (int attempt = 0; attempt < 20000; ++attempt) {
    KeyPtr key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    Bytes x = coordinateBytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    if (x[0] != 0) continue;
    auto jwk = publicJWK(key.get());
    ASSERT_TRUE(jwk) << jwk.error().text;
    std::string encoded = nlohmann::json::parse(*jwk)["x"];
    EXPECT_EQ(encoded.size(), 43u);
    EXPECT_EQ(encoded, base64url(x));
    EXPECT_EQ(encoded.substr(0, 1), "A");  // six zero bits
    return;
  }
  FAIL() << "no key with a leading zero byte found";
}

}  // namespace
}  // namespace zorvin
