/*
 * Checks how a PostgreSQL cluster is created, started, reloaded and stopped by looking at the
 * commands that get run. FakePostgres supplies shell scripts that record their arguments,
 * environment and working directory, and hooks set their output and exit status. An open Listener
 * plays the server that a start waits for, while tests that expect no such wait use a free port.
 * The order under test is initdb for a new cluster only, then pg_ctl status, then start or reload.
 */
#include "db/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/pgenv.h"
#include "db_fixtures.h"
#include "support/free_port.h"

namespace zorvin {
namespace {

using testing::EnvGuard;
using testing::FakePostgres;
using testing::Listener;
using testing::modeOf;
using Calls = std::vector<std::vector<std::string>>;

struct LastLinesCase {
  const char* text;
  size_t n;
  const char* expected;
};

// A piece is what lies between line feeds: "a\n\nb" has three, and its last two, "" and "b", join
// to "\nb". Asking for more pieces than there are gives the whole text.
TEST(LastLines, KeepsTheLastPieces) {
  const LastLinesCase cases[] = {
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\nc", 3, "a\nb\nc"},
      {"a\nb\nc", 5, "a\nb\nc"},
      {"a\nb\n", 2, "b\n"},  // the trailing line feed's empty piece counts
      {"", 3, ""},
      {"only", 1, "only"},
      {"a\n\nb", 2, "\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastLines(c.text, c.n), c.expected) << c.text << " / " << c.n;
  }
}

std::string numberedLines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i > from ? "\n" : "") + ("line " + std::to_string(i));
  return text;
}

TEST(RunInitdb, RunsWithTheClusterSettings) {
  FakePostgres pg;
  ASSERT_TRUE(runInitdb("/clinic/pg", pg.l));
  EXPECT_EQ(pg.calls(),
            (Calls{{"initdb", "-D", "/clinic/pg", "-U", "postgres", "--encoding=UTF8",
                    "--auth-host=trust", "-L", pg.l.pgShare, "--locale=C", "--auth-local=trust"}}));
  EXPECT_EQ(pg.cwdOf(0), pg.l.pgBin);
}

TEST(RunInitdb, FailureCarriesTheLast20LinesOfBothStreams) {
  FakePostgres pg;
  // Odd lines on standard output, even ones on standard error.
  pg.hook("initdb",
          "i=1; while [ $i -le 35 ]; do "
          "if [ $((i % 2)) -eq 1 ]; then echo \"line $i\"; else echo \"line $i\" >&2; fi; "
          "i=$((i + 1)); done; echo; exit 1\n");
  Status status = runInitdb(pg.tree.path("data/pg"), pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "initdb: exit status 1: " + numberedLines(16, 35));
}

TEST(RunInitdb, SilentFailureGivesOnlyTheRunError) {
  FakePostgres pg;
  pg.hook("initdb", "echo '   '; exit 2\n");
  Status status = runInitdb(pg.tree.path("data/pg"), pg.l);
  ASSERT_FALSE(status);
  // Output of nothing but white space counts as none, so no separator or empty tail follows the
  // exit status.
  EXPECT_EQ(status.error().text, "initdb: exit status 2");
}

TEST(RunInitdb, MissingProgram) {
  FakePostgres pg;
  pg.l.initdb = pg.tree.path("nowhere/initdb");
  Status status = runInitdb(pg.tree.path("data/pg"), pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "initdb: " + pg.tree.path("nowhere/initdb") + ": No such file or directory");
}

class StartPostgresTest : public ::testing::Test {
 protected:
  // pg_ctl: "status" answers with the given exit status, "start" and "reload"
  // with theirs.
  void pgctl(int status, int start, int reload) {
    // The action is the third argument after "-D <dir>", but start also has "-l <log> -o
    // <options>" before it and so is the seventh. The script sources this hook, so exit here sets
    // the status of the whole fake program.
    pg.hook("pg_ctl", "case \"$3\" in status) exit " + std::to_string(status) + ";; reload) exit " +
                          std::to_string(reload) + ";; esac; case \"$7\" in start) exit " +
                          std::to_string(start) + ";; esac\n");
  }
  // PG_VERSION marks the directory as an existing cluster, which makes startPostgres skip initdb.
  void markExistingCluster() { pg.tree.file("data/pg/PG_VERSION", "15\n"); }

  FakePostgres pg;
  // Must stay below pg, since members are initialised in the order of declaration and this one
  // reads pg.tree.
  std::string cluster = pg.tree.path("data/pg");
};

TEST_F(StartPostgresTest, NewClusterIsCreatedThenStartedAndAwaited) {
  pg.hook("initdb", "echo 15 > \"$2/PG_VERSION\"\n");
  // pg_ctl status exits with 3 when no server is running, which leads to a start; 0 would lead to
  // a reload.
  pgctl(3, 0, 0);
  Listener server;
  // An empty TMPDIR counts as unset, so the socket directory in the expected options is /tmp.
  EnvGuard env({"PATH=/usr/bin:/bin", "TMPDIR="});
  ASSERT_TRUE(startPostgres(server.port(), pg.l));
  // PostgreSQL refuses to start on a data directory that other users can access.
  EXPECT_EQ(modeOf(cluster), 0700);
  std::string options =
      "-p " + std::to_string(server.port()) + " -k /tmp -c listen_addresses=127.0.0.1";
  Calls calls = pg.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][0], "initdb");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"pg_ctl", "-D", cluster, "status"}));
  EXPECT_EQ(calls[2],
            (std::vector<std::string>{"pg_ctl", "-D", cluster, "-l",
                                      pg.tree.path("data/postgres.log"), "-o", options, "start"}));
  EXPECT_EQ(pg.cwdOf(2), pg.l.pgBin);
}

TEST(StopCluster, StopsFastFromTheProgramDirectoryWithTheClusterEnvironment) {
  FakePostgres pg;
  stopCluster(pg.l);
  Calls calls = pg.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"pg_ctl", "-D", pg.tree.path("data/pg"), "stop",
                                                "-m", "fast"}));
  EXPECT_EQ(pg.cwdOf(0), pg.l.pgBin);
  std::vector<std::string> env = pg.envOf(0);
  for (const std::string& entry : pgEnv(pg.l)) {
    if (entry.rfind("PWD=", 0) == 0) continue;  // the shell sets its own
    // Looks for each entry on its own, because the shell may add variables to the recorded
    // environment.
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
  }
}

TEST_F(StartPostgresTest, SocketDirectoryComesFromTmpdirUnchanged) {
  markExistingCluster();
  pgctl(3, 0, 0);
  Listener server;
  EnvGuard env({"PATH=/usr/bin:/bin", "TMPDIR=/var/run/clinic/"});
  ASSERT_TRUE(startPostgres(server.port(), pg.l));
  Calls calls = pg.calls();
  ASSERT_EQ(calls.size(), 2u);  // no initdb for an existing cluster
  // Index 6 is the value of -o, counting the program's name as 0. The trailing slash of TMPDIR is
  // kept.
  EXPECT_EQ(calls[1][6], "-p " + std::to_string(server.port()) +
                             " -k /var/run/clinic/ -c listen_addresses=127.0.0.1");
}

TEST_F(StartPostgresTest, RunningServerIsOnlyReloadedEvenWhenTheReloadFails) {
  markExistingCluster();
  pgctl(0, 0, 1);
  // Nothing listens on the port: a wait would fail.
  ASSERT_TRUE(startPostgres(testing::freeTCPPort(), pg.l));
  EXPECT_EQ(pg.calls(),
            (Calls{{"pg_ctl", "-D", cluster, "status"}, {"pg_ctl", "-D", cluster, "reload"}}));
}

TEST_F(StartPostgresTest, FailedStartIsWrapped) {
  markExistingCluster();
  pgctl(3, 1, 0);
  Status status = startPostgres(testing::freeTCPPort(), pg.l);
  ASSERT_FALSE(status);
  // A failed pg_ctl start gets the prefix "postgres: ", whereas an initdb error, which already
  // names its program, is passed on without it.
  EXPECT_EQ(status.error().text, "postgres: exit status 1");
}

TEST_F(StartPostgresTest, InitdbErrorIsReturnedUnchanged) {
  pg.hook("initdb", "echo 'initdb: error: bad locale'; exit 1\n");
  Status status = startPostgres(testing::freeTCPPort(), pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "initdb: exit status 1: initdb: error: bad locale");
  // The single call is initdb, so pg_ctl is not even asked for a status after the failure.
  EXPECT_EQ(pg.calls().size(), 1u);
}

TEST_F(StartPostgresTest, ClusterDirectoryThatCannotBeCreated) {
  // A regular file in the middle of the path makes mkdir fail even for root, which a directory
  // without write permission would not.
  pg.tree.file("blocker", "a file");
  pg.l.data = pg.tree.path("blocker/data");
  Status status = startPostgres(testing::freeTCPPort(), pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "mkdir " + pg.tree.path("blocker") + ": Not a directory");
  EXPECT_TRUE(pg.calls().empty());
}

}  // namespace
}  // namespace zorvin
