/*
 * Drives psqlExec, loginProbe, sealDatabase and ensureLocalAuth against fake PostgreSQL programs,
 * whose arguments, environment and standard input are recorded by run number. Sealing is expected
 * to take the role census, change the passwords that do not hold the secret, write and reload the
 * access rules, and approve profiles last. The rekeying tests let the fakes act as a server that
 * rejects the secret, and follow how it is opened for one local user and sealed again. Throughout,
 * the secret may travel in the environment but not in arguments or statements.
 */
#include "db/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <regex>

#include "core/settings.h"
#include "db/roles.h"
#include "db/scram.h"
#include "db/secret.h"
#include "db/verifier_record.h"
#include "db_fixtures.h"

namespace zorvin {
namespace {

using ::testing::Contains;
using testing::FakePostgres;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using Calls = std::vector<std::vector<std::string>>;

constexpr int PORT = 54999;
const std::string SECRET = "00112233445566778899aabbccddeeff0011223344556677";

// The whole rules file, compared byte for byte. It lets every role in by password only, and only
// from this computer. The opened rules of a rekeying must end in this same text.
const char* const SEALED_RULES =
    "# Only this computer can reach the clinic database.\n"
    "local all all scram-sha-256\n"
    "host all all 127.0.0.1/32 scram-sha-256\n"
    "host all all ::1/128 scram-sha-256\n";

// Must equal the statement sent to psql exactly, including the leading newline. Only pending
// profiles are touched, so a rejected one stays rejected even if it owns a clinic.
const char* const APPROVAL =
    "\nUPDATE public.profiles p\n"
    "SET access_status = 'approved'\n"
    "WHERE p.access_status = 'pending'\n"
    "  AND (\n"
    "    EXISTS (SELECT 1 FROM public.clinics c WHERE c.user_id = p.id)\n"
    "    OR EXISTS (SELECT 1 FROM public.clinic_staff s WHERE s.user_id = p.id)\n"
    "  )";

// The statement arrives on standard input (-f -), which keeps it out of the process list. -1 makes
// it one transaction, so a failure in a later part also undoes the earlier ones.
std::vector<std::string> psqlExecArgs() {
  return {"psql", "-w",       "-h", "127.0.0.1", "-p", std::to_string(PORT),
          "-U",   "postgres", "-d", "zorvin",    "-v", "ON_ERROR_STOP=1",
          "-1",   "-f",       "-"};
}

// The probe logs in to the postgres database, which is there before the clinic database has been
// created.
std::vector<std::string> probeArgs() {
  return {"psql", "-w",       "-h", "127.0.0.1", "-p",   std::to_string(PORT),
          "-U",   "postgres", "-d", "postgres",  "-tAc", "SELECT 1"};
}

class SealTest : public ::testing::Test {
 protected:
  // The cluster directory starts without a pg_hba.conf, so a test can tell from the missing file
  // that no rules were written.
  void SetUp() override {
    pg.tree.file("data/db.key", SECRET);
    pg.tree.dir("data/pg");
  }
  std::string hba() const { return readFile(pg.tree.path("data/pg/pg_hba.conf")); }
  bool hasPassword(size_t run, const std::string& password) const {
    auto env = pg.envOf(run);
    return std::find(env.begin(), env.end(), "PGPASSWORD=" + password) != env.end();
  }
  // Matches on the prefix, so an entry with an empty value counts as a password too.
  bool hasAnyPassword(size_t run) const {
    auto env = pg.envOf(run);
    return std::any_of(env.begin(), env.end(),
                       [](const std::string& e) { return e.rfind("PGPASSWORD=", 0) == 0; });
  }

  std::string recordPath() const { return pg.tree.path("data/db.key.verifiers"); }
  std::string secretPath() const { return pg.tree.path("data/db.key"); }

  // The census names these stored verifiers; "" leaves the role without one.
  void census(const std::string& postgres, const std::string& authenticator) {
    // The values are pasted into the JSON without escaping. That works for SCRAM verifiers, whose
    // base64, digits, dollar signs and colons need none.
    pg.tree.file("fake/census", R"({"passwords": {"postgres": ")" + postgres +
                                    R"(", "authenticator": ")" + authenticator +
                                    R"("}, "superusers": []})");
  }

  // Seals with a report that records the superusers it is handed.
  Status seal() {
    return sealDatabase(
        PORT, pg.l, [this](const std::vector<std::string>& names) { reported.push_back(names); });
  }

  FakePostgres pg;
  // One element for each call of the report, so an empty list means that it was not called at all.
  std::vector<std::vector<std::string>> reported;
};

TEST_F(SealTest, PsqlExecSendsTheSqlOnStandardInput) {
  ASSERT_TRUE(psqlExec(PORT, "", "SELECT 'clinic';", pg.l));
  ASSERT_TRUE(psqlExec(PORT, "pw", "SELECT 2", pg.l));
  EXPECT_EQ(pg.calls(), (Calls{psqlExecArgs(), psqlExecArgs()}));
  EXPECT_EQ(pg.stdinOf(0), "SELECT 'clinic';");
  EXPECT_FALSE(hasAnyPassword(0));  // not even an empty entry
  EXPECT_TRUE(hasPassword(1, "pw"));
}

TEST_F(SealTest, PsqlExecGivesTheRunError) {
  pg.hook("psql", "exit 3\n");
  Status status = psqlExec(PORT, "", "SELECT 1", pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 3");
}

TEST_F(SealTest, PsqlExecRefusesAStatementThatDoesNotFitTheInputPipe) {
  // One MiB of blanks is refused before psql starts, so no part of a statement can reach the
  // server.
  Status status = psqlExec(PORT, "", std::string(1 << 20, ' '), pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "psql: statement too long");
  EXPECT_TRUE(pg.calls().empty());
}

TEST_F(SealTest, LoginProbePassesOnlyOnOutputOne) {
  // A warning on standard error is not part of the answer.
  pg.hook("psql",
          "echo 'psql: warning: could not set locale' >&2\n"
          "[ -n \"$PGPASSWORD\" ] && printf ' 1\\n'; [ \"$PGPASSWORD\" = bad ] && exit 2\n");
  // The fake prints a blank before the 1 and a newline after it; neither spoils the answer.
  EXPECT_TRUE(loginProbe(PORT, "pw", pg.l));
  EXPECT_FALSE(loginProbe(PORT, "", pg.l));     // prints nothing
  EXPECT_FALSE(loginProbe(PORT, "bad", pg.l));  // prints 1 but fails
  EXPECT_EQ(pg.calls(), (Calls{probeArgs(), probeArgs(), probeArgs()}));
  EXPECT_TRUE(hasPassword(0, "pw"));
}

// The query is handed in by the caller, so this pins the options around it. -X keeps a user's
// psqlrc from adding output to the JSON.
std::vector<std::string> censusArgs(const std::string& query) {
  return {"psql", "-w",       "-X", "-h",       "127.0.0.1", "-p", std::to_string(PORT),
          "-U",   "postgres", "-d", "postgres", "-tAc",      query};
}

// psql answers the role census from the file "census" of the fake tree.
constexpr const char* CENSUS_HOOK =
    "case \"$*\" in *json_build_object*) cat \"$d/census\";; esac\n";

TEST_F(SealTest, SealingSetsOnlyThePasswordsThatDoNotHoldTheSecret) {
  // Only postgres already holds the secret; the empty entry stands for a role without a password,
  // so authenticator is the one to change.
  auto current = newScramVerifier(SECRET);
  ASSERT_TRUE(current);
  pg.tree.file("fake/census", R"({"passwords": {"postgres": ")" + *current +
                                  R"(", "authenticator": ""}, "superusers": []})");
  pg.tree.file("data/pg/pg_hba.conf", "old rules\n");
  ::chmod(pg.tree.path("data/pg/pg_hba.conf").c_str(), 0644);
  pg.hook("psql", CENSUS_HOOK);
  ASSERT_TRUE(seal());
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(sealedSecret(), SECRET);
  Calls calls = pg.calls();
  // Run 0 is the census, 1 the password change, 2 the reload of the rules and 3 the approval.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].back().find("SELECT json_build_object("), 0u);
  EXPECT_EQ(calls[0], censusArgs(calls[0].back()));
  for (size_t run = 0; run < calls.size(); ++run) {
    EXPECT_TRUE(hasPassword(run, SECRET));
    // Arguments can be read by other users in the process list, so the secret is passed in the
    // environment alone.
    EXPECT_THAT(calls[run], Not(Contains(HasSubstr(SECRET))));
  }
  for (size_t run = 1; run < calls.size(); ++run) EXPECT_EQ(calls[run], psqlExecArgs());

  // Set from a verifier of the secret, never the secret itself.
  std::string statement = pg.stdinOf(1);
  EXPECT_THAT(statement, Not(HasSubstr(SECRET)));
  std::smatch match;
  // The salt is random, so the statement cannot be compared with a fixed text; the verifier is cut
  // out and checked against the secret instead. The SET in front keeps a failing statement, and
  // the verifier in it, out of the server log. The match covers the whole input, so no second
  // ALTER USER can hide in it.
  const std::regex form(
      "SET log_min_error_statement = panic; "
      "ALTER USER authenticator PASSWORD '(SCRAM-SHA-256\\$4096:[^']+)';");
  ASSERT_TRUE(std::regex_match(statement, match, form)) << statement;
  EXPECT_TRUE(scramVerifierMatches(match[1].str(), SECRET));
  // Shows that the check above can fail, and does not simply accept every verifier.
  EXPECT_FALSE(scramVerifierMatches(match[1].str(), SECRET + "x"));

  EXPECT_EQ(pg.stdinOf(2), "SELECT pg_reload_conf()");
  EXPECT_EQ(pg.stdinOf(3), APPROVAL);
  EXPECT_EQ(hba(), SEALED_RULES);
  // The file was readable by all before the sealing, so the mode must be tightened on an existing
  // file as well.
  EXPECT_EQ(testing::modeOf(pg.tree.path("data/pg/pg_hba.conf")), 0600);

  // The verifiers the roles now hold, kept with the secret file's identity.
  auto record = readVerifierRecord(recordPath());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->secretFile, identityOf(secretPath()));
  // The record mixes both sources: postgres keeps the verifier found by the census, authenticator
  // gets the one just sent.
  EXPECT_EQ(record->verifiers, (std::map<std::string, std::string>{
                                   {"postgres", *current}, {"authenticator", match[1].str()}}));
  EXPECT_EQ(testing::modeOf(recordPath()), 0600);
}

// Stored verifiers of another password: the full check finds that they do not
// accept the secret and re-keys their roles, so a role left as it was is one
// taken on the record's word.
TEST_F(SealTest, RecordOfTheVerifiersSparesTheCheckOnlyWhileNothingChanged) {
  auto postgres = newScramVerifier("another password");
  auto authenticator = newScramVerifier("another password");
  ASSERT_TRUE(postgres && authenticator);
  pg.hook("psql", CENSUS_HOOK);
  // Puts a different file with the same bytes in place. It must count as a change, so the identity
  // cannot rest on the contents alone.
  auto replaceSecretFile = [this] {
    pg.tree.file("data/db.key.new", SECRET);
    std::filesystem::rename(pg.tree.path("data/db.key.new"), secretPath());
  };
  const std::vector<std::string> both = {"postgres", "authenticator"};
  struct Case {
    const char* name;
    std::function<void()> change;  // what happens after the record was made
    // The roles whose password must be set anew. If only the stored verifier of authenticator
    // differs from the record, postgres is still taken on the record's word and only authenticator
    // is listed.
    std::vector<std::string> rekeyed;
  } cases[] = {
      {"nothing changed", [] {}, {}},
      {"secret file replaced", replaceSecretFile, both},
      {"secret file touched",
       [this] {
         // Moves the time back by a full hour, which no coarse file clock can hide, and backwards,
         // so that a mere test for a newer file would miss it.
         std::filesystem::last_write_time(
             secretPath(), std::filesystem::last_write_time(secretPath()) - std::chrono::hours(1));
       },
       both},
      {"another stored verifier", [&] { census(*postgres, *postgres); }, {"authenticator"}},
      {"record missing", [this] { std::filesystem::remove(recordPath()); }, both},
      {"record garbled", [this] { pg.tree.file("data/db.key.verifiers", "{\"secret_file\""); },
       both},
  };
  for (const Case& c : cases) {
    // Forgets the runs of the previous case, so that the run numbers below count from zero again.
    std::filesystem::remove(pg.tree.path("fake/calls"));
    census(*postgres, *authenticator);
    // Written anew for each case, because the previous sealing left its own record and may have
    // worked on a replaced secret file. The change has to come after this, or the record would
    // already include it.
    ASSERT_TRUE(writeVerifierRecord(
        recordPath(), {.secretFile = *identityOf(secretPath()),
                       .verifiers = {{"postgres", *postgres}, {"authenticator", *authenticator}}}));
    c.change();
    ASSERT_TRUE(seal()) << c.name;
    Calls calls = pg.calls();
    // Census, reload and approval make three runs; a password change adds a fourth between census
    // and reload.
    ASSERT_EQ(calls.size(), c.rekeyed.empty() ? 3u : 4u) << c.name;
    for (const std::string& role : both) {
      bool expected = std::find(c.rekeyed.begin(), c.rekeyed.end(), role) != c.rekeyed.end();
      // Without a password change, run 1 is the reload, so its input says nothing about the roles.
      bool altered = !c.rekeyed.empty() &&
                     pg.stdinOf(1).find("ALTER USER " + role + " PASSWORD") != std::string::npos;
      EXPECT_EQ(altered, expected) << c.name << ": " << role;
    }
    EXPECT_EQ(pg.stdinOf(calls.size() - 1), APPROVAL) << c.name;
  }
}

TEST_F(SealTest, SealedClusterHoldingTheSecretIsNotRekeyed) {
  // Two verifiers of the same secret with different salts, so each has to be checked on its own.
  // There is no record yet, which forces the full check.
  auto postgres = newScramVerifier(SECRET);
  auto authenticator = newScramVerifier(SECRET);
  pg.tree.file("fake/census", R"({"passwords": {"postgres": ")" + *postgres +
                                  R"(", "authenticator": ")" + *authenticator +
                                  R"("}, "superusers": ["a\"b", "z"]})");
  pg.hook("psql", CENSUS_HOOK);
  ASSERT_TRUE(seal());
  // Reported, and kept: the clinic's schema may make its own.
  EXPECT_EQ(reported, (std::vector<std::vector<std::string>>{{"a\"b", "z"}}));
  // No password statement is sent, but the rules are still written and reloaded and the profiles
  // approved.
  ASSERT_EQ(pg.calls().size(), 3u);
  EXPECT_EQ(pg.stdinOf(1), "SELECT pg_reload_conf()");
  EXPECT_EQ(pg.stdinOf(2), APPROVAL);
  EXPECT_EQ(hba(), SEALED_RULES);
  // Checked in full, and kept for the next start.
  auto record = readVerifierRecord(recordPath());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->secretFile, identityOf(secretPath()));
  EXPECT_EQ(record->verifiers, (std::map<std::string, std::string>{
                                   {"postgres", *postgres}, {"authenticator", *authenticator}}));
}

TEST_F(SealTest, FailedPasswordChangeStopsBeforeTheRules) {
  // No authenticator role yet: its ALTER USER fails.
  pg.tree.file("fake/census", R"({"passwords": {}, "superusers": []})");
  pg.tree.file("data/pg/pg_hba.conf", "kept\n");
  // The fake looks at the input saved for its own run, so the census passes and only the password
  // statement fails.
  pg.hook("psql", std::string(CENSUS_HOOK) + "grep -q 'ALTER USER' \"$d/stdin.$n\" && exit 3\n");
  Status status = seal();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 3");
  EXPECT_EQ(sealedSecret(), SECRET);
  // Both roles are missing from the census, and both changes travel in one statement. As it is one
  // transaction, postgres does not keep a new password when the change of authenticator fails.
  EXPECT_THAT(pg.stdinOf(1), HasSubstr("ALTER USER postgres PASSWORD"));
  EXPECT_THAT(pg.stdinOf(1), HasSubstr("ALTER USER authenticator PASSWORD"));
  EXPECT_EQ(pg.calls().size(), 2u);
  // The old rules stay in force: requiring passwords that were never set would lock everyone out.
  EXPECT_EQ(hba(), "kept\n");
}

TEST_F(SealTest, CensusThatFailsOrCannotBeReadStopsSealing) {
  // Every run fails, so a single recorded call means that sealing gave up at the census.
  pg.hook("psql", "exit 2\n");
  Status status = seal();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 2");
  EXPECT_EQ(pg.calls().size(), 1u);

  auto census = parseRoleCensus("not json");
  ASSERT_FALSE(census);
  // Only the prefix is pinned, since the rest is the parser's own wording.
  EXPECT_EQ(census.error().text.rfind("role census: ", 0), 0u);
  census = parseRoleCensus(R"({"passwords": {"postgres": ""}, "superusers": ["a\"b", "z"]})");
  ASSERT_TRUE(census);
  EXPECT_EQ(census->otherSuperusers, (std::vector<std::string>{"a\"b", "z"}));
  EXPECT_EQ(census->storedPasswords.at("postgres"), "");
}

TEST_F(SealTest, LocalAuthWithAWorkingSecretChangesNothing) {
  // Answers only a login that brings a password, so success shows that the secret was tried first.
  pg.hook("psql", "[ -n \"$PGPASSWORD\" ] && echo 1\n");
  ASSERT_TRUE(ensureLocalAuth(PORT, pg.l));
  EXPECT_EQ(pg.calls(), (Calls{probeArgs()}));
  EXPECT_TRUE(hasPassword(0, SECRET));
  EXPECT_FALSE(std::filesystem::exists(pg.tree.path("data/pg/pg_hba.conf")));
}

TEST_F(SealTest, LoginFailuresOtherThanARejectedPasswordNeverUnlock) {
  // None of these says that the password is wrong, so none may lead to opening the rules. A busy
  // or starting server would otherwise be opened without need.
  const char* const failures[] = {
      "FATAL:  sorry, too many clients already",
      "FATAL:  the database system is starting up",
      "Connection refused",
  };
  for (const char* failure : failures) {
    std::filesystem::remove(pg.tree.path("fake/calls"));
    pg.hook("psql",
            std::string("echo 'psql: error: connection to server at \"127.0.0.1\" failed: ") +
                failure + "' >&2; exit 2\n");
    Status status = ensureLocalAuth(PORT, pg.l);
    ASSERT_FALSE(status);
    // The "psql: error: " in front of the message is dropped, and the reason is kept word for
    // word.
    EXPECT_EQ(status.error().text,
              std::string("cannot log in to local postgres: connection to server at "
                          "\"127.0.0.1\" failed: ") +
                  failure);
    EXPECT_EQ(pg.calls().size(), 1u) << failure;
    EXPECT_FALSE(std::filesystem::exists(pg.tree.path("data/pg/pg_hba.conf")));
  }
}

// A fake server with a small state: the file "set" appears once the password was changed, and from
// then on a login over TCP succeeds. Each pg_ctl run saves the rules and the user map as hba.N and
// ident.N, where N is its run number, so a test can see what was in force at that moment.
class RekeyTest : public SealTest {
 protected:
  void SetUp() override {
    SealTest::SetUp();
    pg.tree.file("data/pg/pg_ident.conf", "# maps\n");
    // The server rejects the secret until a password was set over the local
    // socket, where only a password-less login of the hub's user gets in
    // while the opened rules are in force.
    pg.hook("pg_ctl",
            "cp \"$2/pg_hba.conf\" \"$d/hba.$n\"; cp \"$2/pg_ident.conf\" \"$d/ident.$n\"\n");
    pg.hook("psql",
            "if [ \"$3\" = \"" + textSetting("TMPDIR") +
                "\" ]; then\n"
                "  grep -q peer \"" +
                pg.tree.path("data/pg/pg_hba.conf") +
                "\" || exit 2\n"
                "  grep -q 'ALTER USER postgres' \"$d/stdin.$n\" && { " +
                setHook +
                "; touch \"$d/set\"; }\n"
                "  echo 1; exit 0\n"
                "fi\n"
                "[ -f \"$d/set\" ] && echo 1 && exit 0\n"
                "echo 'psql: error: connection to server at \"127.0.0.1\", port 1 failed: FATAL:  "
                "password authentication failed for user \"postgres\"' >&2; exit 2\n");
  }
  // Shell command run in place of the password change, before "set" is created. SetUp copies it
  // into the hook, so a test that changes it has to call SetUp again.
  std::string setHook = "true";
};

TEST_F(RekeyTest, RejectedSecretIsSetOverTheSocketForTheHubUserAlone) {
  ::testing::internal::CaptureStderr();
  Status status = ensureLocalAuth(PORT, pg.l);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(log, "unlocking unsealed local database for first-run setup\n");
  Calls calls = pg.calls();
  // In order: probe with the secret, reload of the opened rules, login over the socket, password
  // change, reload of the sealed rules, probe again.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], probeArgs());
  EXPECT_EQ(calls[1],
            (std::vector<std::string>{"pg_ctl", "-D", pg.tree.path("data/pg"), "reload"}));
  EXPECT_EQ(calls[2][3], textSetting("TMPDIR"));  // the password-less login, over the socket
  EXPECT_FALSE(hasAnyPassword(2));
  EXPECT_EQ(calls[3][3], textSetting("TMPDIR"));
  EXPECT_THAT(pg.stdinOf(3), HasSubstr("ALTER USER postgres PASSWORD 'SCRAM-SHA-256$4096:"));
  EXPECT_THAT(pg.stdinOf(3), Not(HasSubstr(SECRET)));
  EXPECT_EQ(calls[4][3], "reload");
  EXPECT_EQ(calls[5], probeArgs());

  // While open: only the hub's own user, and only over the local socket.
  std::string open = readFile(pg.tree.path("fake/hba.1"));
  // The first line is a comment whose wording is left open. PostgreSQL uses the first rule that
  // matches, so the peer line has to stand before the sealed ones; these remain below it and still
  // ask for a password over TCP.
  EXPECT_EQ(open.substr(open.find('\n') + 1),
            std::string("local all postgres peer map=zorvin-hub\n") + SEALED_RULES);
  EXPECT_THAT(open, Not(HasSubstr("trust")));
  const passwd* user = ::getpwuid(::geteuid());
  // The map ties the hub's operating system user to postgres. Other local users match no entry, so
  // the peer rule turns them away.
  EXPECT_EQ(readFile(pg.tree.path("fake/ident.1")),
            std::string("# maps\nzorvin-hub \"") + user->pw_name + "\" postgres\n");
  // Run 4 is the second reload: rules and map are already restored on disk when the server reads
  // them again.
  EXPECT_EQ(readFile(pg.tree.path("fake/hba.4")), SEALED_RULES);
  EXPECT_EQ(readFile(pg.tree.path("fake/ident.4")), "# maps\n");
  EXPECT_EQ(hba(), SEALED_RULES);
}

TEST_F(RekeyTest, FailureWhileOpenSealsAgainBeforeReturning) {
  setHook = "exit 3";
  // Runs again to build the psql hook with the failing command; the first SetUp used the default
  // one.
  SetUp();
  Status status = ensureLocalAuth(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 3");
  // The last thing done is a reload, so the server is told about the sealed rules even though the
  // rekeying failed.
  EXPECT_EQ(pg.calls().back(),
            (std::vector<std::string>{"pg_ctl", "-D", pg.tree.path("data/pg"), "reload"}));
  EXPECT_EQ(hba(), SEALED_RULES);
  EXPECT_EQ(readFile(pg.tree.path("data/pg/pg_ident.conf")), "# maps\n");
}

TEST_F(RekeyTest, StalePeerMapOfAnInterruptedRekeyingIsNeitherKeptNorRestored) {
  // A line left behind for another user. It must be gone while the rules are open, or that user
  // could get in as well, and must not come back when the original map is restored.
  pg.tree.file("data/pg/pg_ident.conf", "# maps\nzorvin-hub \"someone\" postgres\n");
  ASSERT_TRUE(ensureLocalAuth(PORT, pg.l));
  const passwd* user = ::getpwuid(::geteuid());
  EXPECT_EQ(readFile(pg.tree.path("fake/ident.1")),
            std::string("# maps\nzorvin-hub \"") + user->pw_name + "\" postgres\n");
  EXPECT_EQ(readFile(pg.tree.path("data/pg/pg_ident.conf")), "# maps\n");
}

TEST_F(RekeyTest, FailedSealingAfterTheNewPasswordIsTheError) {
  // The first reload opens, the second one (after the password was set)
  // fails: the rules on disk are sealed, but the server may not run them.
  pg.hook("pg_ctl",
          "cp \"$2/pg_hba.conf\" \"$d/hba.$n\"; cp \"$2/pg_ident.conf\" \"$d/ident.$n\"\n"
          "[ \"$n\" = 4 ] && exit 1\n");
  Status status = ensureLocalAuth(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "reload pg_hba: exit status 1");
  // The password change itself went through, so the error comes from the sealing alone and must
  // not be swallowed.
  EXPECT_TRUE(std::filesystem::exists(pg.tree.path("fake/set")));
  EXPECT_EQ(pg.calls().size(), 5u);  // no login with the secret afterwards
  EXPECT_EQ(hba(), SEALED_RULES);
}

TEST_F(RekeyTest, FailedReloadSealsAgain) {
  // Already the first reload fails, when the opened rules are on disk. They must not stay there,
  // since a later start of the server would read them.
  pg.hook("pg_ctl", "exit 1\n");
  Status status = ensureLocalAuth(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "reload pg_hba: exit status 1");
  EXPECT_EQ(hba(), SEALED_RULES);
  EXPECT_EQ(readFile(pg.tree.path("data/pg/pg_ident.conf")), "# maps\n");
}

TEST_F(SealTest, LocalAuthCreatesTheSecretOfANewDataDirectory) {
  // Without a secret file one has to be created before the first login, because the probe needs
  // it.
  std::filesystem::remove(pg.tree.path("data/db.key"));
  pg.hook("psql", "[ -n \"$PGPASSWORD\" ] && echo 1\n");
  ASSERT_TRUE(ensureLocalAuth(PORT, pg.l));
  std::string secret = readFile(pg.tree.path("data/db.key"));
  // 48 characters, the same length as the SECRET used by the other tests.
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_TRUE(hasPassword(0, secret));
}

}  // namespace
}  // namespace zorvin
