#include "db/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <algorithm>

#include <regex>

#include "db/scram.h"
#include "db/secret.h"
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

const char* const SEALED_RULES =
    "# Only this computer can reach the clinic database.\n"
    "local all all scram-sha-256\n"
    "host all all 127.0.0.1/32 scram-sha-256\n"
    "host all all ::1/128 scram-sha-256\n";

const char* const TRUST_RULES =
    "# Temporary local trust rules until sealDatabase sets the password.\n"
    "local all all trust\n"
    "host all all 127.0.0.1/32 trust\n"
    "host all all ::1/128 trust\n";

const char* const APPROVAL =
    "\nUPDATE public.profiles p\n"
    "SET access_status = 'approved'\n"
    "WHERE p.access_status = 'pending'\n"
    "  AND (\n"
    "    EXISTS (SELECT 1 FROM public.clinics c WHERE c.user_id = p.id)\n"
    "    OR EXISTS (SELECT 1 FROM public.clinic_staff s WHERE s.user_id = p.id)\n"
    "  )";

std::vector<std::string> psqlExecArgs() {
  return {"psql", "-w",       "-h", "127.0.0.1", "-p", std::to_string(PORT),
          "-U",   "postgres", "-d", "zorvin",    "-v", "ON_ERROR_STOP=1",
          "-1",   "-f",       "-"};
}

std::vector<std::string> probeArgs() {
  return {"psql", "-w",       "-h", "127.0.0.1", "-p",   std::to_string(PORT),
          "-U",   "postgres", "-d", "postgres",  "-tAc", "SELECT 1"};
}

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg.tree.file("data/db.key", SECRET);
    pg.tree.dir("data/pg");
  }
  std::string hba() const { return readFile(pg.tree.path("data/pg/pg_hba.conf")); }
  bool hasPassword(size_t run, const std::string& password) const {
    auto env = pg.envOf(run);
    return std::find(env.begin(), env.end(), "PGPASSWORD=" + password) != env.end();
  }
  bool hasAnyPassword(size_t run) const {
    auto env = pg.envOf(run);
    return std::any_of(env.begin(), env.end(),
                       [](const std::string& e) { return e.rfind("PGPASSWORD=", 0) == 0; });
  }

  FakePostgres pg;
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
  Status status = psqlExec(PORT, "", std::string(1 << 20, ' '), pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "psql: statement too long");
  EXPECT_TRUE(pg.calls().empty());
}

TEST_F(SealTest, LoginProbePassesOnlyOnOutputOne) {
  pg.hook("psql",
          "[ -n \"$PGPASSWORD\" ] && printf ' 1\\n'; [ \"$PGPASSWORD\" = bad ] && exit 2\n");
  EXPECT_TRUE(loginProbe(PORT, "pw", pg.l));
  EXPECT_FALSE(loginProbe(PORT, "", pg.l));     // prints nothing
  EXPECT_FALSE(loginProbe(PORT, "bad", pg.l));  // prints 1 but fails
  EXPECT_EQ(pg.calls(), (Calls{probeArgs(), probeArgs(), probeArgs()}));
  EXPECT_TRUE(hasPassword(0, "pw"));
}

TEST_F(SealTest, FirstSealSetsVerifiersWritesTheRulesAndApproves) {
  ASSERT_TRUE(sealDatabase(PORT, pg.l));
  EXPECT_EQ(sealedSecret(), SECRET);
  Calls calls = pg.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_EQ(call, psqlExecArgs());
    EXPECT_THAT(call, Not(Contains(HasSubstr(SECRET))));
  }
  EXPECT_EQ(pg.stdinOf(0), "SELECT 1");
  EXPECT_FALSE(hasAnyPassword(0));

  // The passwords are set from verifiers of the secret, never the secret.
  std::string statement = pg.stdinOf(1);
  EXPECT_FALSE(hasAnyPassword(1));
  EXPECT_THAT(statement, Not(HasSubstr(SECRET)));
  std::smatch match;
  const std::regex form(
      "SET log_min_error_statement = panic; "
      "ALTER USER postgres PASSWORD '(SCRAM-SHA-256\\$4096:([^$]+)\\$[^']+)'; "
      "ALTER USER authenticator PASSWORD '(SCRAM-SHA-256\\$4096:([^$]+)\\$[^']+)';");
  ASSERT_TRUE(std::regex_match(statement, match, form)) << statement;
  for (int group : {1, 3}) {
    std::string salt = match[group + 1];
    unsigned char raw[32];
    int length = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(salt.data()),
                                 static_cast<int>(salt.size()));
    ASSERT_EQ(length, 18);  // 16 bytes and the padding's two zero bytes
    auto expected = scramVerifier(SECRET, std::span<const std::uint8_t>(raw, 16));
    ASSERT_TRUE(expected);
    EXPECT_EQ(match[group].str(), *expected);
  }

  EXPECT_EQ(pg.stdinOf(2), "SELECT pg_reload_conf()");
  EXPECT_TRUE(hasPassword(2, SECRET));
  EXPECT_EQ(pg.stdinOf(3), APPROVAL);
  EXPECT_TRUE(hasPassword(3, SECRET));
  EXPECT_EQ(hba(), SEALED_RULES);
  EXPECT_EQ(testing::modeOf(pg.tree.path("data/pg/pg_hba.conf")), 0600);
}

TEST_F(SealTest, SealedClusterIsCheckedWithTheSecretAndNotRekeyed) {
  pg.tree.file("data/pg/pg_hba.conf", "old rules\n");
  pg.hook("psql", "[ -z \"$PGPASSWORD\" ] && exit 2\n");
  ASSERT_TRUE(sealDatabase(PORT, pg.l));
  ASSERT_EQ(pg.calls().size(), 4u);
  EXPECT_EQ(pg.stdinOf(1), "SELECT 1");
  EXPECT_TRUE(hasPassword(1, SECRET));
  EXPECT_EQ(pg.stdinOf(2), "SELECT pg_reload_conf()");
  EXPECT_EQ(pg.stdinOf(3), APPROVAL);
  EXPECT_EQ(hba(), SEALED_RULES);
}

TEST_F(SealTest, FailedPasswordChangeLeavesTheRulesAlone) {
  pg.tree.file("data/pg/pg_hba.conf", TRUST_RULES);
  pg.hook("psql", "grep -q 'ALTER USER' \"$d/stdin.$n\" && exit 3\n");
  Status status = sealDatabase(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 3");
  EXPECT_EQ(sealedSecret(), SECRET);
  EXPECT_EQ(pg.calls().size(), 2u);
  EXPECT_EQ(hba(), TRUST_RULES);
}

TEST_F(SealTest, WrongSecretOnASealedClusterFails) {
  pg.hook("psql", "exit 2\n");
  Status status = sealDatabase(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 2");
  EXPECT_EQ(pg.calls().size(), 2u);
}

TEST_F(SealTest, LocalAuthWithAWorkingSecretChangesNothing) {
  pg.hook("psql", "[ -n \"$PGPASSWORD\" ] && echo 1\n");
  ASSERT_TRUE(ensureLocalAuth(PORT, pg.l));
  EXPECT_EQ(pg.calls(), (Calls{probeArgs()}));
  EXPECT_TRUE(hasPassword(0, SECRET));
  EXPECT_FALSE(std::filesystem::exists(pg.tree.path("data/pg/pg_hba.conf")));
}

TEST_F(SealTest, LocalAuthWithoutPasswordIsEnough) {
  pg.hook("psql", "[ -z \"$PGPASSWORD\" ] && echo 1\n");
  ASSERT_TRUE(ensureLocalAuth(PORT, pg.l));
  EXPECT_EQ(pg.calls(), (Calls{probeArgs(), probeArgs()}));
  EXPECT_FALSE(hasAnyPassword(1));
}

TEST_F(SealTest, LocalAuthUnlocksAClusterThatRefusesBothLogins) {
  pg.tree.file("data/pg/pg_hba.conf", SEALED_RULES);
  // Only a reload makes the password-less login work.
  pg.hook("pg_ctl", "touch \"$d/unlocked\"\n");
  pg.hook("psql", "[ -f \"$d/unlocked\" ] && [ -z \"$PGPASSWORD\" ] && echo 1\n");
  ::testing::internal::CaptureStderr();
  Status status = ensureLocalAuth(PORT, pg.l);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(log, "unlocking unsealed local database for first-run setup\n");
  EXPECT_EQ(hba(), TRUST_RULES);
  EXPECT_EQ(pg.calls(), (Calls{probeArgs(),
                               probeArgs(),
                               {"pg_ctl", "-D", pg.tree.path("data/pg"), "reload"},
                               probeArgs()}));
  EXPECT_EQ(pg.cwdOf(2), pg.l.pgBin);
}

TEST_F(SealTest, LocalAuthReportsAFailedReload) {
  pg.hook("pg_ctl", "exit 1\n");
  Status status = ensureLocalAuth(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "reload pg_hba: exit status 1");
}

TEST_F(SealTest, LocalAuthGivesUpWhenUnlockingDoesNotHelp) {
  Status status = ensureLocalAuth(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "could not authenticate to local postgres after unlocking pg_hba.conf");
  EXPECT_EQ(pg.calls().size(), 4u);
}

TEST_F(SealTest, LocalAuthCreatesTheSecretOfANewDataDirectory) {
  std::filesystem::remove(pg.tree.path("data/db.key"));
  pg.hook("psql", "[ -n \"$PGPASSWORD\" ] && echo 1\n");
  ASSERT_TRUE(ensureLocalAuth(PORT, pg.l));
  std::string secret = readFile(pg.tree.path("data/db.key"));
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_TRUE(hasPassword(0, secret));
}

}  // namespace
}  // namespace zorvin
