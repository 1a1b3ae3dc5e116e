#include "db/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/openssl_handle.h"
#include "base/paths.h"
#include "db/crypto.h"
#include "db/private_file.h"

namespace zorvin {
namespace {

constexpr mode_t PUBLIC_KEY_MODE = 0644;
// A P-256 coordinate is 32 bytes, written with its leading zero bytes.
constexpr int P256_COORDINATE_BYTES = 32;
// Room for a curve's short name ("prime256v1").
constexpr size_t P256_GROUP_NAME_ROOM = 64;

// The PEM text that `write` puts into a memory buffer.
template <typename Writer>
Result<std::string> pemText(Writer write) {
  opensslBIO bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return opensslError("encode key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<std::string> coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return opensslError("encode key");
  opensslNumber value(raw);
  Bytes bytes(P256_COORDINATE_BYTES);
  if (BN_bn2binpad(value.get(), bytes.data(), P256_COORDINATE_BYTES) != P256_COORDINATE_BYTES) {
    return opensslError("encode key");
  }
  return base64url(bytes);
}

// The key in "jwt.pem" when it holds a P-256 private key; none when the file
// is missing, empty, torn or of another kind.
opensslKey readSigningKey(const std::string& path) {
  auto text = readFile(path);
  if (!text || text->empty()) return nullptr;
  opensslBIO bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return nullptr;
  opensslKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A damaged file's reasons are of no use to a later error.
  ERR_clear_error();
  char group[P256_GROUP_NAME_ROOM] = {};
  if (!key || !EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::string_view(group) != SN_X9_62_prime256v1) {
    return nullptr;
  }
  return key;
}

// Writes the file only when it does not hold the content already, so that a
// warm start rewrites nothing.
Status writeUnlessSame(const std::string& path, const std::string& content, mode_t mode) {
  if (auto present = readFile(path); present && *present == content) return success();
  return writeFile(path, content, mode);
}

// The public halves follow the private key: derived from it again, they
// mend a cut that came between the writes.
Status writePublicHalves(const std::string& dataDir, EVP_PKEY* key) {
  auto publicPEM = pemText([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
  if (!publicPEM) return publicPEM.error();
  if (auto written =
          writeUnlessSame(joinPath({dataDir, "jwt.pub.pem"}), *publicPEM, PUBLIC_KEY_MODE);
      !written) {
    return written;
  }
  auto jwk = publicJWK(key);
  if (!jwk) return jwk.error();
  return writeUnlessSame(joinPath({dataDir, "jwt.pub.jwk"}), *jwk, PUBLIC_KEY_MODE);
}

}  // namespace

Status ensureKey(const std::string& dataDir) {
  std::string privatePath = joinPath({dataDir, "jwt.pem"});
  if (opensslKey present = readSigningKey(privatePath)) {
    return writePublicHalves(dataDir, present.get());
  }
  struct stat st {};
  if (::stat(privatePath.c_str(), &st) == 0) {
    logLine("signing key " + privatePath + " is empty or damaged: a new key pair is made");
  }
  opensslKey key(EVP_EC_gen(SN_X9_62_prime256v1));
  if (!key) return opensslError("generate key");
  // The private key first and durably: a cut before the public halves leaves
  // a key that the next start keeps and derives them from.
  auto privatePEM = pemText([&key](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!privatePEM) return privatePEM.error();
  if (auto written = writePrivateFile(privatePath, *privatePEM); !written) return written;
  return writePublicHalves(dataDir, key.get());
}

Result<std::string> publicJWK(const EVP_PKEY* key) {
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  // The hub's writer orders members by name, which is the order a JWK here has.
  return writeJSON({{"alg", "ES256"},
                    {"crv", "P-256"},
                    {"kid", "zorvin-hub"},
                    {"kty", "EC"},
                    {"use", "sig"},
                    {"x", *x},
                    {"y", *y}});
}

}  // namespace zorvin
