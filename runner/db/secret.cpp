/*
 * Reads or creates the database secret on disk, and separately holds the sealed copy in memory
 * from which connection URIs are built.
 */
#include "db/secret.h"

#include "base/files.h"
#include "base/hex.h"
#include "base/paths.h"
#include "base/text.h"
#include "db/crypto.h"
#include "db/private_file.h"

namespace zorvin {
namespace {

std::string sealed;

}  // namespace

Result<std::string> dbSecret(const std::string& dataDir) {
  std::string path = joinPath({dataDir, DB_SECRET_FILE});
  if (auto content = readFile(path)) {
    std::string secret(trimSpace(*content));
    if (!secret.empty()) return secret;
  }
  auto bytes = randomBytes(DB_SECRET_BYTES);
  if (!bytes) return bytes.error();
  std::string secret = hexLower(*bytes);
  // The secret is returned only once it is written, so no caller sets a password that was never
  // saved.
  if (auto written = writePrivateFile(path, secret); !written) return written.error();
  return secret;
}

const std::string& sealedSecret() {
  return sealed;
}
void setSealedSecret(std::string secret) {
  sealed = std::move(secret);
}

std::string clinicDatabaseURI(std::string_view role, int port) {
  // A secret "a@b" goes in as "a%40b", so its "@" cannot end the password early.
  return "postgresql://" + std::string(role) + ":" + percentEncode(sealed, unreservedInURL) +
         "@127.0.0.1:" + std::to_string(port) + "/zorvin";
}

}  // namespace zorvin
