#include "db/secret.h"

#include <algorithm>

#include "base/files.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "db/crypto.h"
#include "db/private_file.h"

namespace zorvin {
namespace {

std::string sealed;

// A secret a person could have typed: a cut can leave zeros or a torn
// write's bytes instead, which no one could enter.
bool isTypedText(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < ' ' || c == 0x7f;
  });
}

}  // namespace

Result<std::string> dbSecret(const std::string& dataDir) {
  std::string path = joinPath({dataDir, DB_SECRET_FILE});
  if (auto content = readFile(path)) {
    std::string secret(trimSpace(*content));
    if (isTypedText(secret)) return secret;
    if (!content->empty()) {
      logLine("database secret in " + path + " is damaged: a new one is made");
    }
  }
  auto bytes = randomBytes(DB_SECRET_BYTES);
  if (!bytes) return bytes.error();
  std::string secret = hexLower(*bytes);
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
  return "postgresql://" + std::string(role) + ":" + percentEncode(sealed, unreservedInURL) +
         "@127.0.0.1:" + std::to_string(port) + "/zorvin";
}

}  // namespace zorvin
