// The database steps against a real PostgreSQL 15 cluster, shared by the
// tests of this file (initdb takes seconds). Each test first brings the
// cluster to the sealed state itself, so the tests do not depend on order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/spawn.h"
#include "core/children.h"
#include "db/cluster.h"
#include "db/schema.h"
#include "db/seal.h"
#include "db/secret.h"
#include "db_fixtures.h"
#include "support/free_port.h"

namespace zorvin {
namespace {

using ::testing::HasSubstr;
using testing::modeOf;
using ::testing::Not;
using testing::readFile;
using testing::TempTree;

// A small clinic schema: the database, the API's login role and the tables
// that the approval statement reads.
constexpr const char* APPLY_SCRIPT = R"(set -e
"$PSQL" -X -q -d postgres -c 'CREATE DATABASE zorvin'
"$PSQL" -X -q -v ON_ERROR_STOP=1 <<'SQL'
CREATE ROLE authenticator LOGIN NOINHERIT;
CREATE TABLE public.profiles (id int PRIMARY KEY, access_status text NOT NULL);
CREATE TABLE public.clinics (id int PRIMARY KEY, user_id int);
CREATE TABLE public.clinic_staff (id int PRIMARY KEY, user_id int);
SQL
)";

class LiveCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree = std::make_unique<TempTree>();
    std::string pgDir = testing::makePgTree(tree->path("pgsql"));
    ASSERT_FALSE(pgDir.empty());
    tree->file("schema/apply.sh", APPLY_SCRIPT);
    l = layout{.root = tree->root(),
               .data = tree->dir("data"),
               .pgBin = pgDir + "/bin",
               .pgLib = pgDir + "/lib",
               .pgShare = pgDir + "/share",
               .psql = pgDir + "/bin/psql",
               .initdb = pgDir + "/bin/initdb",
               .pgctl = pgDir + "/bin/pg_ctl",
               .postgres = pgDir + "/bin/postgres",
               .schema = tree->path("schema")};
    port = testing::freeTCPPort();
    Status started = startPostgres(port, l);
    ASSERT_TRUE(started) << started.error().text;
  }

  static void TearDownTestSuite() {
    (void)runCommand(
        Command{.program = l.pgctl, .args = {"-D", clusterDir(l), "stop", "-m", "fast"}});
    tree.reset();
  }

  void SetUp() override {
    if (tree == nullptr || !portOpen(port)) GTEST_SKIP() << "the cluster did not start";
  }

  // The sealed state with the current secret, from whatever state.
  static void bringUp() {
    for (auto step : {ensureLocalAuth, ensureSchema, sealDatabase}) {
      Status status = step(port, l);
      ASSERT_TRUE(status) << status.error().text;
    }
  }

  static std::string secret() { return readFile(l.data + "/db.key"); }
  static std::string hba() { return readFile(clusterDir(l) + "/pg_hba.conf"); }

  // The output of one query as `role` on the clinic database, empty on failure.
  static std::string query(const std::string& role, const std::string& password,
                           const std::string& sql) {
    Command psql{.program = l.psql,
                 .args = {"-w", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", role, "-d",
                          "zorvin", "-tAc", sql},
                 .env = EnvList{"PGPASSWORD=" + password}};
    auto output = runCapture(psql);
    return output ? *output : "";
  }

  static inline std::unique_ptr<TempTree> tree;
  static inline layout l;
  static inline int port = 0;
};

TEST_F(LiveCluster, NewClusterIsPrivateAndRunsOnItsPort) {
  EXPECT_EQ(modeOf(clusterDir(l)), 0700);
  EXPECT_TRUE(std::filesystem::exists(clusterDir(l) + "/PG_VERSION"));
  // A second start finds the server running and only reloads it.
  Status again = startPostgres(port, l);
  EXPECT_TRUE(again) << again.error().text;
}

TEST_F(LiveCluster, SealedClusterAcceptsOnlyTheSecret) {
  bringUp();
  EXPECT_EQ(hba(),
            "# Only this computer can reach the clinic database.\n"
            "local all all scram-sha-256\n"
            "host all all 127.0.0.1/32 scram-sha-256\n"
            "host all all ::1/128 scram-sha-256\n");
  EXPECT_TRUE(loginProbe(port, secret(), l));
  EXPECT_FALSE(loginProbe(port, "", l));
  EXPECT_FALSE(loginProbe(port, "not the secret", l));
  EXPECT_EQ(query("authenticator", secret(), "SELECT current_user"), "authenticator\n");
  EXPECT_EQ(query("postgres", secret(),
                  "SELECT rolpassword LIKE 'SCRAM-SHA-256$4096:%' FROM "
                  "pg_authid WHERE rolname = 'authenticator'"),
            "t\n");
}

TEST_F(LiveCluster, SealingApprovesPendingProfilesOfAClinic) {
  bringUp();
  ASSERT_TRUE(psqlExec(port, secret(),
                       "DELETE FROM public.clinics; DELETE FROM public.clinic_staff;"
                       "DELETE FROM public.profiles;"
                       "INSERT INTO public.profiles VALUES (1, 'pending'), (2, 'pending'),"
                       " (3, 'pending'), (4, 'rejected');"
                       "INSERT INTO public.clinics VALUES (10, 1), (11, 4);"
                       "INSERT INTO public.clinic_staff VALUES (20, 2);",
                       l));
  bringUp();
  EXPECT_EQ(
      query("postgres", secret(), "SELECT id || access_status FROM public.profiles ORDER BY id"),
      "1approved\n2approved\n3pending\n4rejected\n");
}

TEST_F(LiveCluster, LostSecretUnlocksAndRekeysTheCluster) {
  bringUp();
  std::string old = secret();
  std::filesystem::remove(l.data + "/db.key");

  ASSERT_TRUE(ensureLocalAuth(port, l));
  std::string fresh = secret();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(hba(),
            "# Temporary local trust rules until sealDatabase sets the password.\n"
            "local all all trust\n"
            "host all all 127.0.0.1/32 trust\n"
            "host all all ::1/128 trust\n");
  // With the trust rules any password passes.
  EXPECT_TRUE(loginProbe(port, "anything", l));

  ASSERT_TRUE(ensureSchema(port, l));
  ASSERT_TRUE(sealDatabase(port, l));
  EXPECT_EQ(sealedSecret(), fresh);
  EXPECT_TRUE(loginProbe(port, fresh, l));
  EXPECT_FALSE(loginProbe(port, old, l));
  bringUp();  // the next start works with the new secret
}

TEST_F(LiveCluster, MissingLoginRoleStopsSealingWithoutLeakingTheSecret) {
  bringUp();
  ASSERT_TRUE(psqlExec(port, secret(), "DROP ROLE authenticator", l));
  const std::string passwordQuery = "SELECT rolpassword FROM pg_authid WHERE rolname = 'postgres'";
  std::string before = query("postgres", secret(), passwordQuery);
  std::filesystem::remove(l.data + "/db.key");
  ASSERT_TRUE(ensureLocalAuth(port, l));

  Status status = sealDatabase(port, l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 3");
  EXPECT_THAT(hba(), HasSubstr("trust"));  // the sealed rules were not written

  std::string log = readFile(l.data + "/postgres.log");
  EXPECT_THAT(log, HasSubstr("role \"authenticator\" does not exist"));
  EXPECT_THAT(log, Not(HasSubstr(secret())));
  EXPECT_THAT(log, Not(HasSubstr("SCRAM-SHA-256$")));

  // The whole statement was undone: postgres keeps its old password.
  EXPECT_EQ(query("postgres", "", passwordQuery), before);
  ASSERT_TRUE(psqlExec(port, "", "CREATE ROLE authenticator LOGIN NOINHERIT", l));
  bringUp();
}

}  // namespace
}  // namespace zorvin
