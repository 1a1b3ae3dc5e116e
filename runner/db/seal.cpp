#include "db/seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "db/cluster.h"
#include "db/hba.h"
#include "db/pgenv.h"
#include "db/roles.h"
#include "db/scram.h"
#include "db/secret.h"
#include "db/verifier_record.h"

namespace zorvin {
namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* UNLOCK_LINE = "unlocking unsealed local database for first-run setup";
constexpr const char* REKEY_FAILED =
    "could not authenticate to local postgres after unlocking pg_hba.conf";
// What the server answers, in the cluster's C locale, to a password it does
// not accept (SQLSTATE 28P01). Any other failed login (too many clients, a
// server still starting, no server) never re-keys the cluster.
constexpr const char* PASSWORD_REJECTED = "password authentication failed for user";
constexpr const char* PSQL_ERROR_PREFIX = "psql: error: ";
// psql's output on a failed check is a line or two.
constexpr std::size_t PROBE_OUTPUT_READ = 4096;

constexpr const char* APPROVAL_STATEMENT =
    "\n"
    "UPDATE public.profiles p\n"
    "SET access_status = 'approved'\n"
    "WHERE p.access_status = 'pending'\n"
    "  AND (\n"
    "    EXISTS (SELECT 1 FROM public.clinics c WHERE c.user_id = p.id)\n"
    "    OR EXISTS (SELECT 1 FROM public.clinic_staff s WHERE s.user_id = p.id)\n"
    "  )";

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

// Roles with new verifiers of the secret, in the order given.
using roleVerifiers = std::vector<std::pair<std::string, std::string>>;

Result<roleVerifiers> newVerifiers(const std::string& secret,
                                   const std::vector<std::string>& roles) {
  roleVerifiers verifiers;
  for (const auto& role : roles) {
    auto verifier = newScramVerifier(secret);
    if (!verifier) return verifier.error();
    verifiers.emplace_back(role, *verifier);
  }
  return verifiers;
}

// Sets the roles' login passwords from verifiers, so the secret itself never
// reaches the server. Error statements are kept out of the server log, which
// is sent to the vendor when a start fails.
std::string passwordStatement(const roleVerifiers& verifiers) {
  std::string sql = "SET log_min_error_statement = panic;";
  for (const auto& [role, verifier] : verifiers) {
    sql += " ALTER USER " + role + " PASSWORD " + sqlLiteral(verifier) + ";";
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

// Runs the SQL as `postgres` with psql in one transaction, the SQL on
// standard input. `host` is an address or the socket directory.
Status runSQL(const std::string& host, int port, const std::string& database,
              const std::string& password, const std::string& sql, const layout& l) {
  auto input = filledPipe(sql);
  if (!input) return input.error();
  Command psql{.program = l.psql,
               .args = {"-w", "-h", host, "-p", std::to_string(port), "-U", "postgres", "-d",
                        database, "-v", "ON_ERROR_STOP=1", "-1", "-f", "-"},
               .env = pgEnvWithPassword(l, password),
               .outputFd = childOutput(),
               .inputFd = *input};
  Status status = runCommand(psql);
  ::close(*input);
  return status;
}

// psql's own words for a failed login: the last line of its standard error,
// without its prefix.
std::string loginFailure(std::string_view errors, const Error& run) {
  std::string_view text = trimSpace(errors);
  if (text.empty()) return run.text;
  size_t lastBreak = text.rfind('\n');
  if (lastBreak != std::string_view::npos) text.remove_prefix(lastBreak + 1);
  if (text.starts_with(PSQL_ERROR_PREFIX))
    text.remove_prefix(std::string_view(PSQL_ERROR_PREFIX).size());
  return std::string(text);
}

struct loginAttempt {
  bool passed = false;
  std::string failure;  // psql's message when it did not pass
};

// psql as `postgres` on the maintenance database running "SELECT 1".
Command selectOneCommand(const std::string& host, int port, const std::string& password,
                         const layout& l) {
  return Command{.program = l.psql,
                 .args = {"-w", "-h", host, "-p", std::to_string(port), "-U", "postgres", "-d",
                          "postgres", "-tAc", "SELECT 1"},
                 .env = pgEnvWithPassword(l, password)};
}

// Only standard output carries the answer: psql may warn on standard error
// (a notice, a locale complaint) and still have logged in.
loginAttempt attemptLogin(const std::string& host, int port, const std::string& password,
                          const layout& l) {
  separateOutput run = runCapturingBoth(selectOneCommand(host, port, password, l));
  std::string_view answer = trimSpace(run.output);
  if (run.status && answer == "1") return {.passed = true};
  return {.failure = run.status ? "unexpected answer " + quotedText(answer)
                                : loginFailure(run.errors, run.status.error())};
}

// Polls the login while the server takes in reloaded rules.
bool waitForLogin(const std::string& host, int port, const std::string& password, const layout& l) {
  auto deadline = std::chrono::steady_clock::now() + RULES_RELOAD_LIMIT;
  for (;;) {
    if (attemptLogin(host, port, password, l).passed) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(RULES_RELOAD_POLL);
  }
}

// Gives `postgres` the secret on a cluster that refused it. Only the hub's own
// operating-system user can log in meanwhile, over the local socket; the
// sealed rules are back in force before this returns, on every path.
Status rekeyPostgres(int port, const std::string& secret, const layout& l) {
  logLine(UNLOCK_LINE);
  auto opening = openToHubUser(l);
  if (!opening) return opening.error();
  std::string socketDir = textSetting("TMPDIR");
  Status set = makeError(REKEY_FAILED);
  if (waitForLogin(socketDir, port, "", l)) {
    auto verifiers = newVerifiers(secret, {"postgres"});
    set = verifiers ? runSQL(socketDir, port, "postgres", "", passwordStatement(*verifiers), l)
                    : Status(verifiers.error());
  }
  Status closed = closeToHubUser(l, *opening);
  if (!set) {
    if (!closed) logLine("sealing the database again failed: " + closed.error().text);
    return set;
  }
  if (!closed) return closed;
  if (waitForLogin(LOOPBACK, port, secret, l)) return success();
  return makeError(REKEY_FAILED);
}

// The secret, with its file's identity when the file stayed the same while
// it was read (none otherwise: the verifier record is then neither trusted
// nor written).
struct secretRead {
  std::string secret;
  std::optional<fileIdentity> file;
};

Result<secretRead> readSecret(const std::string& dataDir) {
  std::string path = joinPath({dataDir, DB_SECRET_FILE});
  auto before = identityOf(path);
  auto secret = dbSecret(dataDir);
  if (!secret) return secret.error();
  auto after = identityOf(path);
  return secretRead{.secret = *secret, .file = before == after ? after : std::nullopt};
}

// Which of SECRET_ROLES do not hold the secret, and the verifiers of those
// that do.
struct roleCheck {
  std::vector<std::string> rekey;
  verifierRecord known;
  bool allVouched = true;  // every role was taken on the record's word
};

// A role holds the secret when the record vouches for its stored verifier or,
// failing that, when the verifier accepts the secret; the latter computes the
// verifier again.
roleCheck checkRoles(const roleCensus& census, const secretRead& read,
                     const std::optional<verifierRecord>& record) {
  roleCheck check{.known = {.secretFile = read.file.value_or(fileIdentity{})}};
  for (const char* role : SECRET_ROLES) {
    auto stored = census.storedPasswords.find(role);
    bool exists = stored != census.storedPasswords.end();
    bool vouched = exists && recordVouches(record, read.file, role, stored->second);
    check.allVouched = check.allVouched && vouched;
    if (vouched || (exists && scramVerifierMatches(stored->second, read.secret))) {
      check.known.verifiers[role] = stored->second;
    } else {
      check.rekey.emplace_back(role);
    }
  }
  return check;
}

}  // namespace

Status psqlExec(int port, const std::string& password, const std::string& sql, const layout& l) {
  return runSQL(LOOPBACK, port, "zorvin", password, sql, l);
}

bool loginProbe(int port, const std::string& password, const layout& l) {
  return attemptLogin(LOOPBACK, port, password, l).passed;
}

bool databaseAnswers(int port, const layout& l, std::chrono::milliseconds limit) {
  return static_cast<bool>(
      runCommandWithin(selectOneCommand(LOOPBACK, port, sealedSecret(), l), limit));
}

checkAnswer databaseCheck(int port, const layout& l, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0)
    return databaseAnswers(port, l, limit) ? checkAnswer::answered : checkAnswer::silent;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  Command probe = selectOneCommand(LOOPBACK, port, sealedSecret(), l);
  probe.outputFd = fds[1];
  Status ran = runCommandWithin(probe, limit);
  ::close(fds[1]);
  // psql has ended (or was killed): its few lines are all in the pipe.
  std::string said;
  char piece[PROBE_OUTPUT_READ];
  for (;;) {
    ssize_t count = ::read(fds[0], piece, sizeof piece);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    said.append(piece, static_cast<std::size_t>(count));
  }
  ::close(fds[0]);
  if (ran) return checkAnswer::answered;
  return refusedLoginAnswer(said);
}

bool serverTooBusy(std::string_view said) {
  for (std::string_view busy : SERVER_BUSY_TEXTS) {
    if (said.find(busy) != std::string_view::npos) return true;
  }
  return false;
}

checkAnswer refusedLoginAnswer(std::string_view said) {
  if (serverTooBusy(said)) return checkAnswer::busy;
  for (std::string_view starting : SERVER_STARTING_TEXTS) {
    if (said.find(starting) != std::string_view::npos) return checkAnswer::starting;
  }
  return checkAnswer::silent;
}

Status ensureLocalAuth(int port, const layout& l) {
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  loginAttempt login = attemptLogin(LOOPBACK, port, *secret, l);
  if (login.passed) return success();
  if (login.failure.find(PASSWORD_REJECTED) == std::string::npos) {
    return makeError("cannot log in to local postgres: " + login.failure);
  }
  return rekeyPostgres(port, *secret, l);
}

Status sealDatabase(int port, const layout& l, const superuserReport& reportSuperusers) {
  auto read = readSecret(l.data);
  if (!read) return read.error();
  const std::string& secret = read->secret;
  setSealedSecret(secret);

  auto census = takeRoleCensus(port, secret, l);
  if (!census) return census.error();
  if (!census->otherSuperusers.empty()) reportSuperusers(census->otherSuperusers);
  std::string recordPath = joinPath({l.data, VERIFIER_RECORD_FILE});
  roleCheck check = checkRoles(*census, *read, readVerifierRecord(recordPath));
  if (!check.rekey.empty()) {
    auto verifiers = newVerifiers(secret, check.rekey);
    if (!verifiers) return verifiers.error();
    if (auto set = psqlExec(port, secret, passwordStatement(*verifiers), l); !set) return set;
    check.known.verifiers.insert(verifiers->begin(), verifiers->end());
  }
  if (read->file && !check.allVouched) {
    // Only a shortcut for the next start: without it, that start checks again.
    if (auto kept = writeVerifierRecord(recordPath, check.known); !kept) {
      logLine("could not keep the role verifiers: " + kept.error().text);
    }
  }

  if (auto written = writeSealedRules(l); !written) return written;
  if (auto reloaded = psqlExec(port, secret, "SELECT pg_reload_conf()", l); !reloaded) {
    return reloaded;
  }
  return psqlExec(port, secret, APPROVAL_STATEMENT, l);
}

}  // namespace zorvin
