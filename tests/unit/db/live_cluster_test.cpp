// The database steps against a real PostgreSQL 15 cluster, shared by the
// tests of this file (initdb takes seconds). Each test first brings the
// cluster to the sealed state itself, so the tests do not depend on order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "db/answer_session.h"
#include "core/children.h"
#include "db/cluster.h"
#include "db/hba.h"
#include "db/schema.h"
#include "db/scram.h"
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

  // Seals the cluster, in which no one made another superuser.
  static Status seal() {
    return sealDatabase(port, l, [](const std::vector<std::string>& names) {
      ADD_FAILURE() << "unexpected superusers: " << names.size();
    });
  }

  // The sealed state with the current secret, from whatever state.
  static void bringUp() {
    for (auto step : {ensureLocalAuth, ensureSchema}) {
      Status status = step(port, l);
      ASSERT_TRUE(status) << status.error().text;
    }
    Status sealed = seal();
    ASSERT_TRUE(sealed) << sealed.error().text;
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
  // Sealed again at once: postgres already has the new secret, nothing else
  // gets in.
  EXPECT_EQ(hba(), SEALED_RULES);
  EXPECT_TRUE(loginProbe(port, fresh, l));
  EXPECT_FALSE(loginProbe(port, "anything", l));

  ASSERT_TRUE(ensureSchema(port, l));
  ASSERT_TRUE(seal());
  EXPECT_EQ(sealedSecret(), fresh);
  EXPECT_TRUE(loginProbe(port, fresh, l));
  EXPECT_FALSE(loginProbe(port, old, l));
  bringUp();  // the next start works with the new secret
}

TEST_F(LiveCluster, VerifiersOfNonASCIIPasswordsMatchWhatLibpqSends) {
  bringUp();
  // libpq prepares each password with SASLprep before it logs in; a text it
  // cannot prepare goes as its raw bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"\uff53\uff45\uff43\uff52\uff45\uff54", "secret"},  // full-width letters: NFKC
      {"pass\u00a0word\u00ad", "pass word"},  // non-ASCII space; soft hyphen mapped to nothing
      {"\u05d0a\u05d1", nullptr},             // breaks the bidirectional rule: raw bytes
  };
  for (const auto& [typed, prepared] : cases) {
    auto verifier = newScramVerifier(typed);
    ASSERT_TRUE(verifier);
    ASSERT_TRUE(psqlExec(
        port, secret(),
        "DROP ROLE IF EXISTS typist; CREATE ROLE typist LOGIN PASSWORD '" + *verifier + "'", l));
    EXPECT_EQ(query("typist", typed, "SELECT 1"), "1\n") << typed;
    if (prepared != nullptr) {
      EXPECT_EQ(query("typist", prepared, "SELECT 1"), "1\n") << typed;
    }
  }
  ASSERT_TRUE(psqlExec(port, secret(), "DROP ROLE typist", l));
}

TEST_F(LiveCluster, MissingLoginRoleStopsSealingWithoutLeakingTheSecret) {
  bringUp();
  ASSERT_TRUE(psqlExec(port, secret(), "DROP ROLE authenticator", l));
  const std::string passwordQuery = "SELECT rolpassword FROM pg_authid WHERE rolname = 'postgres'";
  std::string before = query("postgres", secret(), passwordQuery);

  Status status = seal();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "exit status 3");
  EXPECT_EQ(hba(), SEALED_RULES);

  std::string log = readFile(l.data + "/postgres.log");
  EXPECT_THAT(log, HasSubstr("role \"authenticator\" does not exist"));
  EXPECT_THAT(log, Not(HasSubstr(secret())));
  EXPECT_THAT(log, Not(HasSubstr("SCRAM-SHA-256$")));

  // The whole statement was undone: postgres keeps its password.
  EXPECT_EQ(query("postgres", secret(), passwordQuery), before);
  ASSERT_TRUE(psqlExec(port, secret(), "CREATE ROLE authenticator LOGIN NOINHERIT", l));
  bringUp();
}

// The server process of the checks' kept session, as pg_stat_activity lists
// it; empty when there is none.
std::string answerSessionProcess(const std::string& secret, int port, const layout& l) {
  Command psql{.program = l.psql,
               .args = {"-w", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-d",
                        "postgres", "-tAc",
                        std::string("SELECT pid FROM pg_stat_activity WHERE application_name = '") +
                            ANSWER_SESSION_NAME + "'"},
               .env = EnvList{"PGPASSWORD=" + secret}};
  auto output = runCapture(psql);
  return output ? *output : "";
}

constexpr auto ANSWER_LIMIT = std::chrono::seconds(5);

TEST_F(LiveCluster, AnswerChecksKeepOneSessionAndLogInAgainWhenItEnds) {
  bringUp();
  answerSession session(port, l);
  ASSERT_EQ(session.check(ANSWER_LIMIT), checkAnswer::answered);
  std::string kept = answerSessionProcess(secret(), port, l);
  ASSERT_THAT(kept, Not(::testing::IsEmpty()));
  EXPECT_EQ(session.check(ANSWER_LIMIT), checkAnswer::answered);
  EXPECT_EQ(answerSessionProcess(secret(), port, l), kept);

  // Ended by the server (waiting until its process is gone): the next check
  // logs in again.
  std::string pid = kept.substr(0, kept.find('\n'));
  ASSERT_TRUE(psqlExec(port, secret(), "SELECT pg_terminate_backend(" + pid + ", 5000)", l));
  EXPECT_EQ(session.check(ANSWER_LIMIT), checkAnswer::answered);
  std::string again = answerSessionProcess(secret(), port, l);
  EXPECT_THAT(again, Not(::testing::IsEmpty()));
  EXPECT_NE(again, kept);
}

TEST_F(LiveCluster, AnswerCheckOfAPortWithoutServerIsSilent) {
  answerSession session(testing::freeTCPPort(), l);
  EXPECT_EQ(session.check(ANSWER_LIMIT), checkAnswer::silent);
}

}  // namespace
}  // namespace zorvin
