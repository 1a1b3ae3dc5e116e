/*
 * Turns the hub's key file and ports into a configuration file and starts PostgREST on it. The
 * steps run in a fixed order, reading the key, writing the file, starting the service, and the
 * first failure ends the sequence. PostgREST is therefore never started on a configuration left by
 * an earlier run.
 */
#include "services/postgrest.h"

#include <cstdio>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/children.h"
#include "db/pgenv.h"
#include "db/private_file.h"
#include "db/secret.h"

namespace zorvin {
namespace {

std::string configLine(std::string_view key, std::string_view value) {
  return std::string(key) + " = " + std::string(value) + "\n";
}

std::string escapedControl(unsigned char c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default: {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      return escape;
    }
  }
}

}  // namespace

std::string quotedConfigValue(std::string_view text) {
  std::string quoted = "\"";
  for (char ch : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // pass for control characters.
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      quoted += '\\';
      quoted += ch;
    } else if (c < 0x20 || c == 0x7f) {
      quoted += escapedControl(c);
    } else {
      quoted += ch;
    }
  }
  return quoted + "\"";
}

// The key is JSON, so its own double quotes get escaped: {"kty":"RSA"} is written as
// "{\"kty\":\"RSA\"}". Only the port stays unquoted.
std::string postgrestConfig(const std::string& dbURI, const std::string& jwk, int restPort) {
  return configLine("db-uri", quotedConfigValue(dbURI)) +
         configLine("db-schemas", quotedConfigValue("public")) +
         configLine("db-anon-role", quotedConfigValue("anon")) +
         configLine("db-extra-search-path", quotedConfigValue("public, extensions")) +
         configLine("jwt-secret", quotedConfigValue(jwk)) +
         configLine("jwt-aud", quotedConfigValue("authenticated")) +
         configLine("server-host", quotedConfigValue("127.0.0.1")) +
         configLine("server-port", std::to_string(restPort));
}

Status startPostgREST(int pgPort, int restPort, const layout& l) {
  auto jwk = readFile(joinPath({l.data, "jwt.pub.jwk"}));
  if (!jwk) return jwk.error();
  std::string confPath = joinPath({l.data, "postgrest.conf"});
  // Untrimmed, a newline at the end of the key file would be written into the value as an escape.
  std::string config =
      postgrestConfig(clinicDatabaseURI("authenticator", pgPort), std::string(trimSpace(*jwk)), restPort);
  if (Status written = writePrivateFile(confPath, config); !written) return written;
  return startService(Command{.program = l.postgrest, .args = {confPath}, .env = pgEnv(l)},
                      restPort, POSTGREST_START_LIMIT);
}

}  // namespace zorvin
