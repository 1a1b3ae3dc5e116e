/*
 * Asks the cluster in one psql run for the stored passwords and the superuser names, and turns the
 * printed JSON into a roleCensus. takeRoleCensus runs the query and passes its output to
 * parseRoleCensus, which needs no server.
 */
#include "db/roles.h"

#include <nlohmann/json.hpp>

#include "base/spawn.h"
#include "core/process_state.h"
#include "db/pgenv.h"

namespace zorvin {
namespace {

// One JSON object, so that no role name can be mistaken for a separator.
constexpr const char* CENSUS_QUERY =
    "SELECT json_build_object("
    "'passwords', (SELECT coalesce(json_object_agg(rolname, coalesce(rolpassword, '')), '{}')"
    " FROM pg_authid WHERE rolname IN ('postgres', 'authenticator')),"
    "'superusers', (SELECT coalesce(json_agg(rolname ORDER BY rolname), '[]')"
    " FROM pg_authid WHERE rolsuper AND rolcanlogin AND rolname <> 'postgres'))";

}  // namespace

Result<roleCensus> takeRoleCensus(int port, const std::string& secret, const layout& l) {
  // "-w" makes psql fail rather than prompt for a password, "-X" skips psqlrc files, whose output
  // could mix with the JSON, and "-tA" prints the bare value.
  Command psql{.program = l.psql,
               .args = {"-w", "-X", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres",
                        "-d", "postgres", "-tAc", CENSUS_QUERY},
               .env = pgEnvWithPassword(l, secret),
               .outputFd = childOutput()};
  auto output = runCapture(psql);
  if (!output) return output.error();
  return parseRoleCensus(*output);
}

Result<roleCensus> parseRoleCensus(const std::string& output) {
  roleCensus census;
  try {
    auto document = nlohmann::json::parse(output);
    for (const auto& [role, stored] : document.at("passwords").items()) {
      // A JSON null would throw here; the query prints "" for a role without a password.
      census.storedPasswords[role] = stored.get<std::string>();
    }
    census.otherSuperusers = document.at("superusers").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    // Malformed JSON, a missing member and a wrong type all end here, so a half-filled census is
    // never returned.
    return makeError(std::string("role census: ") + e.what());
  }
  return census;
}

}  // namespace zorvin
