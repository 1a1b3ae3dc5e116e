#include "db/seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/process_state.h"
#include "db/cluster.h"
#include "db/pgenv.h"
#include "db/scram.h"
#include "db/secret.h"

namespace zorvin {
namespace {

constexpr mode_t HBA_FILE_MODE = 0600;

constexpr const char* TEMPORARY_TRUST_RULES =
    "# Temporary local trust rules until sealDatabase sets the password.\n"
    "local all all trust\n"
    "host all all 127.0.0.1/32 trust\n"
    "host all all ::1/128 trust\n";

constexpr const char* SEALED_RULES =
    "# Only this computer can reach the clinic database.\n"
    "local all all scram-sha-256\n"
    "host all all 127.0.0.1/32 scram-sha-256\n"
    "host all all ::1/128 scram-sha-256\n";

constexpr const char* APPROVAL_STATEMENT =
    "\n"
    "UPDATE public.profiles p\n"
    "SET access_status = 'approved'\n"
    "WHERE p.access_status = 'pending'\n"
    "  AND (\n"
    "    EXISTS (SELECT 1 FROM public.clinics c WHERE c.user_id = p.id)\n"
    "    OR EXISTS (SELECT 1 FROM public.clinic_staff s WHERE s.user_id = p.id)\n"
    "  )";

std::string hbaPath(const layout& l) {
  return joinPath({clusterDir(l), "pg_hba.conf"});
}

// The text as an SQL string literal, the way quote_literal writes it.
std::string sqlLiteral(const std::string& text) {
  bool backslash = text.find('\\') != std::string::npos;
  std::string literal = backslash ? "E'" : "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') literal += c;
    literal += c;
  }
  return literal + "'";
}

// Sets both login passwords from verifiers, so the secret itself never reaches
// the server. Error statements are kept out of the server log, which is sent
// to the vendor when a start fails.
Result<std::string> passwordStatement(const std::string& secret) {
  std::string sql = "SET log_min_error_statement = panic;";
  for (const char* role : {"postgres", "authenticator"}) {
    auto verifier = newScramVerifier(secret);
    if (!verifier) return verifier.error();
    sql += std::string(" ALTER USER ") + role + " PASSWORD " + sqlLiteral(*verifier) + ";";
  }
  return sql;
}

// A pipe whose read end already holds the whole text, ready to be a child's
// standard input. Filled before the child exists, so no write can block or
// meet a reader that has gone.
Result<int> filledPipe(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return makeError(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ssize_t n = ::write(fds[1], text.data(), text.size());
  ::close(fds[1]);
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    ::close(fds[0]);
    return makeError("psql: statement too long");
  }
  return fds[0];
}

// psql as `postgres` on the maintenance database running "SELECT 1".
Command selectOneCommand(int port, const std::string& password, const layout& l) {
  return Command{.program = l.psql,
                 .args = {"-w", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres",
                          "-d", "postgres", "-tAc", "SELECT 1"},
                 .env = pgEnvWithPassword(l, password)};
}

}  // namespace

Status psqlExec(int port, const std::string& password, const std::string& sql, const layout& l) {
  auto input = filledPipe(sql);
  if (!input) return input.error();
  Command psql{.program = l.psql,
               .args = {"-w", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-d",
                        "zorvin", "-v", "ON_ERROR_STOP=1", "-1", "-f", "-"},
               .env = pgEnvWithPassword(l, password),
               .outputFd = childOutput(),
               .inputFd = *input};
  Status status = runCommand(psql);
  ::close(*input);
  return status;
}

bool loginProbe(int port, const std::string& password, const layout& l) {
  auto output = runCapture(selectOneCommand(port, password, l));
  return output && trimSpace(*output) == "1";
}

bool databaseAnswers(int port, const layout& l, std::chrono::milliseconds limit) {
  return static_cast<bool>(runCommandWithin(selectOneCommand(port, sealedSecret(), l), limit));
}

Status ensureLocalAuth(int port, const layout& l) {
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  if (loginProbe(port, *secret, l) || loginProbe(port, "", l)) return success();

  logLine("unlocking unsealed local database for first-run setup");
  if (auto written = writeFile(hbaPath(l), TEMPORARY_TRUST_RULES, HBA_FILE_MODE); !written) {
    return written;
  }
  Command reload{
      .program = l.pgctl, .args = {"-D", clusterDir(l), "reload"}, .env = pgEnv(l), .dir = l.pgBin};
  if (auto reloaded = runCommand(reload); !reloaded) {
    return wrap("reload pg_hba", reloaded.error());
  }
  std::this_thread::sleep_for(TRUST_RELOAD_PAUSE);
  if (loginProbe(port, "", l)) return success();
  return makeError("could not authenticate to local postgres after unlocking pg_hba.conf");
}

Status sealDatabase(int port, const layout& l) {
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  setSealedSecret(*secret);

  if (psqlExec(port, "", "SELECT 1", l)) {
    auto statement = passwordStatement(*secret);
    if (!statement) return statement.error();
    if (auto set = psqlExec(port, "", *statement, l); !set) return set;
  } else if (auto opened = psqlExec(port, *secret, "SELECT 1", l); !opened) {
    return opened;
  }

  if (auto written = writeFile(hbaPath(l), SEALED_RULES, HBA_FILE_MODE); !written) {
    return written;
  }
  if (auto reloaded = psqlExec(port, *secret, "SELECT pg_reload_conf()", l); !reloaded) {
    return reloaded;
  }
  return psqlExec(port, *secret, APPROVAL_STATEMENT, l);
}

}  // namespace zorvin
