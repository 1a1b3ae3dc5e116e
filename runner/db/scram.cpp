#include "db/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

namespace zorvin {
namespace {

// PostgreSQL's own defaults for new verifiers.
constexpr int SCRAM_ITERATIONS = 4096;
constexpr size_t SCRAM_SALT_BYTES = 16;

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Result<Digest> hmacSHA256(const Digest& key, std::string_view message) {
  Digest out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &length) == nullptr) {
    return opensslError("scram");
  }
  return out;
}

}  // namespace

Result<std::string> scramVerifier(std::string_view password, std::span<const std::uint8_t> salt) {
  Digest salted{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), SCRAM_ITERATIONS, EVP_sha256(),
                        static_cast<int>(salted.size()), salted.data()) != 1) {
    return opensslError("scram");
  }
  auto clientKey = hmacSHA256(salted, "Client Key");
  if (!clientKey) return clientKey.error();
  auto serverKey = hmacSHA256(salted, "Server Key");
  if (!serverKey) return serverKey.error();
  Digest storedKey{};
  SHA256(clientKey->data(), clientKey->size(), storedKey.data());
  return "SCRAM-SHA-256$" + std::to_string(SCRAM_ITERATIONS) + ":" + base64(salt) + "$" +
         base64(storedKey) + ":" + base64(*serverKey);
}

Result<std::string> newScramVerifier(std::string_view password) {
  auto salt = randomBytes(SCRAM_SALT_BYTES);
  if (!salt) return salt.error();
  return scramVerifier(password, *salt);
}

}  // namespace zorvin
