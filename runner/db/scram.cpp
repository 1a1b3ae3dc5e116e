/*
 * Builds PostgreSQL SCRAM-SHA-256 verifiers and checks passwords against stored ones. Both paths
 * go through buildVerifier, which prepares the password, stretches it with PBKDF2 and derives the
 * stored and server keys. A check takes the iteration count and salt out of the stored text,
 * builds the verifier again with them and compares the results.
 */
#include "db/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>

#include "db/saslprep.h"

namespace zorvin {
namespace {

// PostgreSQL's own defaults for new verifiers.
constexpr int SCRAM_ITERATIONS = 4096;
constexpr size_t SCRAM_SALT_BYTES = 16;
// A stored verifier asking for more work than this is not checked; the
// password is set again instead.
constexpr int SCRAM_ITERATIONS_CHECKED = 1000000;
constexpr std::string_view SCRAM_PREFIX = "SCRAM-SHA-256$";

using sha256Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Result<sha256Digest> hmacSHA256(const sha256Digest& key, std::string_view message) {
  sha256Digest out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &length) == nullptr) {
    return opensslError("scram");
  }
  return out;
}

Result<std::string> buildVerifier(std::string_view password, std::span<const std::uint8_t> salt,
                                  int iterations) {
  std::string prepared = saslPrep(password);
  sha256Digest salted{};
  if (PKCS5_PBKDF2_HMAC(prepared.data(), static_cast<int>(prepared.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(salted.size()), salted.data()) != 1) {
    return opensslError("scram");
  }
  // The two labels are fixed by the SCRAM standard; with any other text the server would reject
  // the right password.
  auto clientKey = hmacSHA256(salted, "Client Key");
  if (!clientKey) return clientKey.error();
  auto serverKey = hmacSHA256(salted, "Server Key");
  if (!serverKey) return serverKey.error();
  // Only the hash of the client key goes into the verifier, since the client key itself would be
  // enough to prove a login.
  sha256Digest storedKey{};
  SHA256(clientKey->data(), clientKey->size(), storedKey.data());
  return std::string(SCRAM_PREFIX) + std::to_string(iterations) + ":" + base64(salt) + "$" +
         base64(storedKey) + ":" + base64(*serverKey);
}

}  // namespace

Result<std::string> scramVerifier(std::string_view password, std::span<const std::uint8_t> salt) {
  return buildVerifier(password, salt, SCRAM_ITERATIONS);
}

Result<std::string> newScramVerifier(std::string_view password) {
  auto salt = randomBytes(SCRAM_SALT_BYTES);
  if (!salt) return salt.error();
  return scramVerifier(password, *salt);
}

bool scramVerifierMatches(std::string_view stored, std::string_view password) {
  if (!stored.starts_with(SCRAM_PREFIX)) return false;
  std::string_view rest = stored.substr(SCRAM_PREFIX.size());
  // Both positions count from the end of the prefix: in "4096:c2FsdA==$..." the colon is at 4 and
  // the dollar at 13, so the salt is the 8 characters from 5.
  size_t colon = rest.find(':');
  size_t dollar = rest.find('$');
  if (colon == std::string_view::npos || dollar == std::string_view::npos || dollar < colon) {
    return false;
  }
  int iterations = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + colon, iterations);
  // from_chars stops at the first character that is not a digit, so "40x6" parses as 40 but ends
  // before the colon and is refused.
  if (error != std::errc() || end != rest.data() + colon || iterations < 1 ||
      iterations > SCRAM_ITERATIONS_CHECKED) {
    return false;
  }
  auto salt = base64Decode(rest.substr(colon + 1, dollar - colon - 1));
  if (!salt) return false;
  auto expected = buildVerifier(password, *salt, iterations);
  // The whole text must match, both keys included; a failed computation counts as no match.
  return expected && *expected == stored;
}

}  // namespace zorvin
