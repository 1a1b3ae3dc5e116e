#include "db/schema.h"

#include <sys/stat.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/process_state.h"
#include "db/pgenv.h"
#include "db/secret.h"

namespace zorvin {
namespace {

constexpr const char* SCHEMA_PROBE =
    "SELECT 1 FROM information_schema.tables WHERE table_schema='public' AND "
    "table_name='clinics'";

std::vector<std::string> clinicConnection(int port) {
  return {"-w", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-d", "zorvin"};
}

// The environment of the schema script: the psql environment plus the
// connection in libpq's variables and the psql program to use.
EnvList scriptEnv(EnvList env, int port, const layout& l) {
  env.insert(env.end(),
             {"PGHOST=127.0.0.1", "PGPORT=" + std::to_string(port), "PGUSER=postgres",
              "PGDATABASE=zorvin", "PGCLIENTENCODING=UTF8", "PYTHONUTF8=1", "PSQL=" + l.psql});
  return env;
}

bool schemaPresent(int port, const EnvList& env, const layout& l) {
  Command probe{.program = l.psql, .args = clinicConnection(port), .env = env};
  probe.args.insert(probe.args.end(), {"-tAc", SCHEMA_PROBE});
  auto output = runCapture(probe);
  return output && trimSpace(*output) == "1";
}

Status applyMigration(const std::string& file, int port, const EnvList& env, const layout& l) {
  Command psql{
      .program = l.psql, .args = clinicConnection(port), .env = env, .outputFd = childOutput()};
  psql.args.insert(psql.args.end(), {"-v", "ON_ERROR_STOP=1", "-f", file});
  return runCommand(psql);
}

}  // namespace

Status ensureSchema(int port, const layout& l) {
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  EnvList env = pgEnvWithPassword(l, *secret);

  if (!schemaPresent(port, env, l)) {
    logLine("applying the clinic schema (first run)");
    Command script{.program = "bash",
                   .args = {joinPath({l.schema, "apply.sh"})},
                   .env = scriptEnv(env, port, l),
                   .outputFd = childOutput()};
    if (auto applied = runCommand(script); !applied) return wrap("schema", applied.error());
  }

  for (std::string_view name : MIGRATIONS) {
    std::string file = joinPath({l.schema, name});
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    if (auto applied = applyMigration(file, port, env, l); !applied) {
      return wrap(name, applied.error());
    }
  }
  return success();
}

}  // namespace zorvin
