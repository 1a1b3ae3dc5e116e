#include "db/schema.h"

#include <sys/stat.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/process_state.h"
#include "db/cluster.h"
#include "db/pgenv.h"
#include "db/secret.h"

namespace zorvin {
namespace {

// What psql prints on a line of its own before each migration file.
constexpr std::string_view MIGRATION_MARK = "applying migration ";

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

// The migration files of the list that exist, in order.
std::vector<std::string_view> presentMigrations(const layout& l) {
  std::vector<std::string_view> present;
  for (std::string_view name : MIGRATIONS) {
    struct stat st {};
    if (::stat(joinPath({l.schema, name}).c_str(), &st) == 0) present.push_back(name);
  }
  return present;
}

// One psql applies the files in order, each in a session of its own (a
// "\connect" before every file but the first), as one psql per file would,
// without paying for a psql start per file. ON_ERROR_STOP ends it at the
// first file that fails; the mark it printed before that file names it.
Command migrationsCommand(const std::vector<std::string_view>& names, int port, const EnvList& env,
                          const layout& l) {
  Command psql{.program = l.psql, .args = clinicConnection(port), .env = env};
  psql.args.insert(psql.args.end(), {"-v", "ON_ERROR_STOP=1"});
  for (std::string_view name : names) {
    psql.args.insert(psql.args.end(),
                     {"-c", "\\echo '" + std::string(MIGRATION_MARK) + std::string(name) + "'"});
    if (name != names.front()) psql.args.insert(psql.args.end(), {"-c", "\\connect"});
    psql.args.insert(psql.args.end(), {"-f", joinPath({l.schema, name})});
  }
  return psql;
}

// The file that psql was at: the name on the last mark line of its output;
// the first file when it printed none (it could not connect at all).
std::string_view failedMigration(std::string_view output,
                                 const std::vector<std::string_view>& names) {
  std::string_view failed = names.front();
  std::string_view mark = MIGRATION_MARK;
  for (size_t at = output.find(mark); at != std::string_view::npos;
       at = output.find(mark, at + 1)) {
    if (at != 0 && output[at - 1] != '\n') continue;
    std::string_view rest = output.substr(at + mark.size());
    rest = rest.substr(0, rest.find('\n'));
    for (std::string_view name : names) {
      if (rest == name) failed = name;
    }
  }
  return failed;
}

Status applyMigrations(int port, const EnvList& env, const layout& l) {
  std::vector<std::string_view> names = presentMigrations(l);
  if (names.empty()) return success();
  std::string output;
  Status applied =
      runCollectingOutput(migrationsCommand(names, port, env, l), &output, childOutput());
  if (applied) return success();
  return wrap(failedMigration(output, names), applied.error());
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

  return applyMigrations(port, env, l);
}

}  // namespace zorvin
