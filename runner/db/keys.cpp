/*
 * Creates the P-256 key pair of a data directory that has no "jwt.pem" and stores it as private
 * PEM, public PEM and JSON Web Key. One key in memory passes through writeKeyFiles, which encodes
 * and writes one form after the other, so the three files describe the same pair. An error from
 * any step returns at once and the later files are not written.
 */
#include "db/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/openssl_handle.h"
#include "base/paths.h"
#include "db/crypto.h"
#include "db/private_file.h"

namespace zorvin {
namespace {

// These files hold only the public half, so other users may read them.
constexpr mode_t PUBLIC_KEY_MODE = 0644;
// A P-256 coordinate is 32 bytes, written with its leading zero bytes.
constexpr int P256_COORDINATE_BYTES = 32;

// The PEM text that `write` puts into a memory buffer.
template <typename Writer>
Result<std::string> pemText(Writer write) {
  opensslBIO bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return opensslError("encode key");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into a string before the
  // BIO goes.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<std::string> coordinate(const EVP_PKEY* key, const char* name) {
  // Null makes OpenSSL allocate the number, which the caller then has to free; the handle takes it
  // over.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return opensslError("encode key");
  opensslNumber value(raw);
  Bytes bytes(P256_COORDINATE_BYTES);
  // A value of 31 bytes gets one zero byte in front and so still encodes to 43 characters, not 42.
  // A value over 32 bytes gives -1, which the comparison turns into an error.
  if (BN_bn2binpad(value.get(), bytes.data(), P256_COORDINATE_BYTES) != P256_COORDINATE_BYTES) {
    return opensslError("encode key");
  }
  return base64url(bytes);
}

Status writeKeyFiles(const std::string& dataDir, EVP_PKEY* key) {
  // Without a cipher the PEM holds the key unencrypted, so this text may only go into a file of
  // mode 0600.
  auto privatePEM = pemText([key](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!privatePEM) return privatePEM.error();
  if (auto written = writePrivateFile(joinPath({dataDir, "jwt.pem"}), *privatePEM); !written) {
    return written;
  }
  auto publicPEM = pemText([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
  if (!publicPEM) return publicPEM.error();
  if (auto written = writeFile(joinPath({dataDir, "jwt.pub.pem"}), *publicPEM, PUBLIC_KEY_MODE);
      !written) {
    return written;
  }
  auto jwk = publicJWK(key);
  if (!jwk) return jwk.error();
  return writeFile(joinPath({dataDir, "jwt.pub.jwk"}), *jwk, PUBLIC_KEY_MODE);
}

}  // namespace

Status ensureKey(const std::string& dataDir) {
  struct stat st {};
  if (::stat(joinPath({dataDir, "jwt.pem"}).c_str(), &st) == 0) return success();
  opensslKey key(EVP_EC_gen(SN_X9_62_prime256v1));
  if (!key) return opensslError("generate key");
  return writeKeyFiles(dataDir, key.get());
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
