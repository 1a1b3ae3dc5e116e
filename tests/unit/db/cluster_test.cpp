#include "db/cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "db/hba.h"
#include "db/pgenv.h"
#include "db/postmaster.h"
#include "db_fixtures.h"
#include "support/free_port.h"

namespace zorvin {
namespace {

using testing::EnvGuard;
using testing::FakePostgres;
using testing::Listener;
using testing::modeOf;
using Calls = std::vector<std::vector<std::string>>;

// The server keeps these on whatever its configuration says.
const std::string DURABILITY_OPTIONS =
    " -c fsync=on -c full_page_writes=on -c synchronous_commit=on";
// The server writes "postgres.log" in the data directory through its
// collector, which the hub can make reopen the file after a rotation.
const std::string LOG_COLLECTOR =
    " -c logging_collector=on -c log_directory=.. -c log_filename=postgres.log"
    " -c log_rotation_age=0 -c log_rotation_size=0";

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
  ASSERT_TRUE(runInitdb("/clinic/pg", pg.l, "/clinic/pw"));
  EXPECT_EQ(pg.calls(), (Calls{{"initdb", "-D", "/clinic/pg", "-U", "postgres", "--encoding=UTF8",
                                "--auth-host=scram-sha-256", "-L", pg.l.pgShare, "--locale=C",
                                "--auth-local=scram-sha-256", "--pwfile=/clinic/pw"}}));
  EXPECT_EQ(pg.cwdOf(0), pg.l.pgBin);
}

TEST(RunInitdb, FailureCarriesTheLast20LinesOfBothStreams) {
  FakePostgres pg;
  // Odd lines on standard output, even ones on standard error.
  pg.hook("initdb",
          "i=1; while [ $i -le 35 ]; do "
          "if [ $((i % 2)) -eq 1 ]; then echo \"line $i\"; else echo \"line $i\" >&2; fi; "
          "i=$((i + 1)); done; echo; exit 1\n");
  Status status = runInitdb(pg.tree.path("data/pg"), pg.l, "/clinic/pw");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "initdb: exit status 1: " + numberedLines(16, 35));
}

TEST(RunInitdb, SilentFailureGivesOnlyTheRunError) {
  FakePostgres pg;
  pg.hook("initdb", "echo '   '; exit 2\n");
  Status status = runInitdb(pg.tree.path("data/pg"), pg.l, "/clinic/pw");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "initdb: exit status 2");
}

TEST(RunInitdb, MissingProgram) {
  FakePostgres pg;
  pg.l.initdb = pg.tree.path("nowhere/initdb");
  Status status = runInitdb(pg.tree.path("data/pg"), pg.l, "/clinic/pw");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "initdb: " + pg.tree.path("nowhere/initdb") + ": No such file or directory");
}

class StartPostgresTest : public ::testing::Test {
 protected:
  // pg_ctl: "status" answers with the given exit status, "start" and "reload"
  // with theirs.
  void pgctl(int status, int start, int reload) {
    pg.hook("pg_ctl", "case \"$3\" in status) exit " + std::to_string(status) + ";; reload) exit " +
                          std::to_string(reload) + ";; esac; case \"$7\" in start) exit " +
                          std::to_string(start) + ";; esac\n");
  }
  void markExistingCluster() {
    pg.tree.file("data/pg/PG_VERSION", "15\n");
    pg.tree.file("data/pg/global/pg_control", std::string(8192, 'c'));
    pg.tree.file("data/pg/zorvin-cluster-made", "");
  }
  // A process that runs a program named "postgres" in `dir`, for the server
  // lock to name.
  pid_t postgresLookalike(const std::string& dir) {
    std::filesystem::copy_file("/bin/sleep", pg.tree.path("fake/postgres"));
    auto pid =
        spawnProcess(Command{.program = pg.tree.path("fake/postgres"), .args = {"30"}, .dir = dir});
    return pid ? *pid : -1;
  }

  FakePostgres pg;
  // Must stay below pg, since members are initialised in the order of declaration and this one
  // reads pg.tree.
  std::string cluster = pg.tree.path("data/pg");
};

TEST_F(StartPostgresTest, NewClusterIsCreatedSealedThenStartedAndAwaited) {
  // initdb reads the password file, which is gone afterwards.
  pg.hook("initdb",
          "for a in \"$@\"; do case \"$a\" in --pwfile=*) "
          "ls -l \"${a#--pwfile=}\" | cut -c1-10 >\"$d/pwmode\"; "
          "cp \"${a#--pwfile=}\" \"$d/pw\";; esac; done\n");
  pgctl(3, 0, 0);
  pg.tree.file("data/db.key", "s3cret");
  ::chmod(pg.l.data.c_str(), 0755);
  Listener server;
  EnvGuard env({"PATH=/usr/bin:/bin", "TMPDIR="});
  ASSERT_TRUE(startPostgres(server.port(), pg.l));
  EXPECT_EQ(modeOf(cluster), 0700);
  EXPECT_EQ(modeOf(pg.l.data), 0700);
  EXPECT_EQ(testing::readFile(pg.tree.path("fake/pw")), "s3cret");
  EXPECT_EQ(testing::readFile(pg.tree.path("fake/pwmode")), "-rw-------\n");
  EXPECT_FALSE(std::filesystem::exists(pg.tree.path("data/.initdb-password")));
  EXPECT_EQ(testing::readFile(cluster + "/pg_hba.conf"), SEALED_RULES);
  EXPECT_EQ(modeOf(cluster + "/pg_hba.conf"), 0600);
  std::string options = "-p " + std::to_string(server.port()) +
                        " -k /tmp -c listen_addresses=127.0.0.1" + LOG_COLLECTOR +
                        " -c authentication_timeout=10s" + DURABILITY_OPTIONS;
  Calls calls = pg.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "initdb");
  EXPECT_EQ(calls[0].back(), "--pwfile=" + pg.tree.path("data/.initdb-password"));
  EXPECT_EQ(calls[1],
            (std::vector<std::string>{"pg_ctl", "-D", cluster, "-l",
                                      pg.tree.path("data/postgres.log"), "-o", options, "start"}));
  EXPECT_EQ(pg.cwdOf(1), pg.l.pgBin);
}

TEST_F(StartPostgresTest, UnfinishedClusterIsMovedAsideAndMadeAgain) {
  pg.tree.file("data/pg/PG_VERSION", "15\n");  // no global/pg_control
  pgctl(3, 0, 0);
  Listener server;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(startPostgres(server.port(), pg.l));
  std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(pg.l.data)) {
    if (entry.path().filename().string().starts_with("pg.unfinished-"))
      aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::readFile(aside[0] + "/PG_VERSION"), "15\n");
  EXPECT_EQ(log, "moved an unfinished cluster aside to " + aside[0] + "\n");
  EXPECT_EQ(pg.calls()[0][0], "initdb");
  EXPECT_TRUE(std::filesystem::exists(cluster + "/zorvin-cluster-made"));
}

// What a cut leaves of a cluster decides: one the hub never marked as made
// is made again, one an older hub made and ran is adopted, one marked as
// made is never touched and the desk says what to do.
TEST_F(StartPostgresTest, ClusterStateDecidesBetweenMakingAgainAdoptingAndRefusing) {
  const std::string whole(8192, 'c');
  struct clusterCase {
    std::string control;
    bool marked, ran;
    bool madeAgain;
    std::string error;
  } cases[] = {
      {std::string(8192, '\0'), false, false, true, ""},
      {"", false, true, true, ""},
      {whole, false, false, true, ""},
      {whole, false, true, false, ""},
      {whole, true, false, false, ""},
      {"", true, false, false, "global/pg_control is empty or damaged"},
      {std::string(8192, '\0'), true, true, false, "global/pg_control is empty or damaged"},
  };
  for (const clusterCase& c : cases) {
    FakePostgres fresh;
    std::string dir = fresh.tree.path("data/pg");
    fresh.tree.file("data/pg/PG_VERSION", "15\n");
    fresh.tree.file("data/pg/postgresql.conf", "# whole\n");
    fresh.tree.file("data/pg/global/pg_control", c.control);
    if (c.marked) fresh.tree.file("data/pg/zorvin-cluster-made");
    if (c.ran) fresh.tree.file("data/pg/postmaster.opts", "postgres\n");
    fresh.tree.file("data/.initdb-password", "s3cret");
    fresh.hook("pg_ctl", "exit 0\n");
    Listener server;
    ::testing::internal::CaptureStderr();
    Status status = startPostgres(server.port(), fresh.l);
    ::testing::internal::GetCapturedStderr();
    Calls calls = fresh.calls();
    bool initdb = !calls.empty() && calls[0][0] == "initdb";
    SCOPED_TRACE(std::to_string(c.control.size()) + (c.marked ? " marked" : "") +
                 (c.ran ? " ran" : ""));
    EXPECT_FALSE(std::filesystem::exists(fresh.tree.path("data/.initdb-password")));
    EXPECT_EQ(initdb, c.madeAgain);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text;
      EXPECT_TRUE(std::filesystem::exists(dir + "/zorvin-cluster-made"));
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "cluster " + dir + ": " + c.error);
    EXPECT_NE(status.error().deskText.find("اتصل بالدعم الفني"), std::string::npos);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(testing::readFile(dir + "/global/pg_control"), c.control);
  }
}

TEST_F(StartPostgresTest, ConfigurationThatTurnsDurabilityOffIsLoggedAndOverruled) {
  markExistingCluster();
  pg.tree.file("data/pg/postgresql.conf",
               "fsync = off  # for speed\nfsync_extra = off\nfull_page_writes = on\n");
  pg.tree.file("data/pg/postgresql.auto.conf", "synchronous_commit = 'off'\n");
  pgctl(3, 0, 0);
  Listener server;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(startPostgres(server.port(), pg.l));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "postgresql.conf turns fsync off; the server keeps it on, or a power cut could "
            "damage the clinic's data\n"
            "postgresql.auto.conf turns synchronous_commit off; the server keeps it on, or a "
            "power cut could damage the clinic's data\n");
  EXPECT_TRUE(pg.calls()[0][6].ends_with(DURABILITY_OPTIONS));
}

TEST(StopCluster, StopsFastFromTheProgramDirectoryWithTheClusterEnvironment) {
  FakePostgres pg;
  stopCluster(pg.l);
  Calls calls = pg.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"pg_ctl", "-D", pg.tree.path("data/pg"), "stop",
                                                "-m", "fast", "-t", "8"}));
  EXPECT_EQ(pg.cwdOf(0), pg.l.pgBin);
  std::vector<std::string> env = pg.envOf(0);
  for (const std::string& entry : pgEnv(pg.l)) {
    if (entry.rfind("PWD=", 0) == 0) continue;  // the shell sets its own
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
  }
}

TEST(StopCluster, NeverStopsThroughALockNamingAnotherProcess) {
  FakePostgres pg;
  // The server died; its number now belongs to this test's own process.
  pg.tree.file("data/pg/postmaster.pid", std::to_string(::getpid()) + "\n");
  stopCluster(pg.l);
  EXPECT_TRUE(pg.calls().empty());
}

// A full disk holds a fast stop up for good and may make pg_ctl fail: the
// stop goes on to an immediate one, then to the server itself.
TEST_F(StartPostgresTest, AStopThatFailsEndsTheServerItself) {
  pg.hook("pg_ctl", "exit 1\n");
  pg.tree.dir("data/pg");
  pid_t server = postgresLookalike(cluster);
  ASSERT_GT(server, 0);
  pg.tree.file("data/pg/postmaster.pid", std::to_string(server) + "\n" + cluster + "\n");
  ::testing::internal::CaptureStderr();
  stopCluster(pg.l);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pg.calls(), (Calls{{"pg_ctl", "-D", cluster, "stop", "-m", "fast", "-t", "8"},
                               {"pg_ctl", "-D", cluster, "stop", "-m", "immediate", "-t", "4"}}));
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, WNOHANG), server) << "the server still runs";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
  EXPECT_EQ(log,
            "the database did not stop in 8 s; stopping it at once\n"
            "sending SIGQUIT to the database server, process " +
                std::to_string(server) + "\n");
}

TEST_F(StartPostgresTest, SocketDirectoryComesFromTmpdirUnchanged) {
  markExistingCluster();
  pgctl(3, 0, 0);
  Listener server;
  EnvGuard env({"PATH=/usr/bin:/bin", "TMPDIR=/var/run/clinic/"});
  ASSERT_TRUE(startPostgres(server.port(), pg.l));
  Calls calls = pg.calls();
  ASSERT_EQ(calls.size(), 1u);  // no initdb for an existing cluster
  EXPECT_EQ(calls[0][6], "-p " + std::to_string(server.port()) +
                             " -k /var/run/clinic/ -c listen_addresses=127.0.0.1" + LOG_COLLECTOR +
                             " -c authentication_timeout=10s" + DURABILITY_OPTIONS);
}

TEST_F(StartPostgresTest, RunningServerIsOnlyReloadedEvenWhenTheReloadFails) {
  markExistingCluster();
  pgctl(0, 0, 1);
  pid_t server = postgresLookalike(cluster);
  pg.tree.file("data/pg/postmaster.pid", std::to_string(server) + "\n" + cluster + "\n");
  // Nothing listens on the port: a wait would fail.
  Status status = startPostgres(testing::freeTCPPort(), pg.l);
  ::kill(server, SIGKILL);
  (void)waitProcess(server);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(pg.calls(),
            (Calls{{"pg_ctl", "-D", cluster, "status"}, {"pg_ctl", "-D", cluster, "reload"}}));
}

// A server left running by a backup's or an upgrade's own start listens on a
// private socket only, or on a port of its own: it is stopped and started
// again where the clinic reaches it, while one listening there is kept.
TEST_F(StartPostgresTest, RunningServerListeningElsewhereIsStoppedAndStartedAgain) {
  struct listeningCase {
    const char* name;
    int portOffset;  // from the port this start wants
    const char* address;
    bool startedAgain;
  };
  const listeningCase cases[] = {
      {"private socket only", 0, "", true},
      {"another port", 1, "127.0.0.1", true},
      {"every address", 0, "*", true},
      {"where the clinic reaches it", 0, "127.0.0.1", false},
  };
  markExistingCluster();
  pgctl(0, 0, 0);
  pid_t server = postgresLookalike(cluster);
  for (const auto& c : cases) {
    Listener wanted;
    size_t callsBefore = pg.calls().size();
    pg.tree.file("data/pg/postmaster.pid",
                 std::to_string(server) + "\n" + cluster + "\n1767225600\n" +
                     std::to_string(wanted.port() + c.portOffset) + "\n/tmp\n" + c.address +
                     "\n  5432001\nready   \n");
    ::testing::internal::CaptureStderr();
    Status status = startPostgres(wanted.port(), pg.l);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status) << c.name << ": " << status.error().text;
    std::vector<std::string> verbs;
    Calls calls = pg.calls();
    for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(callsBefore); call != calls.end();
         ++call) {
      auto verb = std::find_if(call->begin(), call->end(), [](const std::string& word) {
        return word == "status" || word == "reload" || word == "stop" || word == "start";
      });
      if (verb != call->end()) verbs.push_back(*verb);
    }
    using Verbs = std::vector<std::string>;
    EXPECT_EQ(verbs, (c.startedAgain ? Verbs{"stop", "start"} : Verbs{"status", "reload"})) << c.name;
    EXPECT_EQ(log.find("not where the clinic reaches it") != std::string::npos, c.startedAgain)
        << c.name << ": " << log;
  }
  ::kill(server, SIGKILL);
  (void)waitProcess(server);
}

TEST_F(StartPostgresTest, LockNamingAnotherProcessIsStaleAndNeverSignalled) {
  markExistingCluster();
  pgctl(0, 0, 0);
  // A postgres elsewhere, then this test's own process.
  pid_t elsewhere = postgresLookalike(pg.l.data);
  for (pid_t other : {elsewhere, ::getpid()}) {
    pg.tree.file("data/pg/postmaster.pid", std::to_string(other) + "\n" + cluster + "\n");
    Listener server;
    ::testing::internal::CaptureStderr();
    Status status = startPostgres(server.port(), pg.l);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(log, "postmaster.pid names process " + std::to_string(other) +
                       ", which is not this cluster's server: removed\n");
    EXPECT_FALSE(std::filesystem::exists(cluster + "/postmaster.pid"));
    EXPECT_EQ(pg.calls().back().back(), "start");
  }
  EXPECT_EQ(::kill(elsewhere, 0), 0);  // still alive
  ::kill(elsewhere, SIGKILL);
  (void)waitProcess(elsewhere);
  for (const auto& call : pg.calls()) EXPECT_EQ(call.back(), "start");
}

TEST_F(StartPostgresTest, AServerKilledButNotYetReapedIsNoOtherProcess) {
  markExistingCluster();
  pgctl(0, 0, 0);
  // A zombie made on purpose: the server lookalike killed and waited for
  // without being reaped, as a crashed server lingers until its parent reaps it.
  pid_t server = postgresLookalike(cluster);
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOWAIT), 0);
  pg.tree.file("data/pg/postmaster.pid", std::to_string(server) + "\n" + cluster + "\n");
  EXPECT_FALSE(lockNamesAnotherProcess(cluster));
  ::testing::internal::CaptureStderr();
  Status status = startPostgres(Listener().port(), pg.l);
  std::string log = ::testing::internal::GetCapturedStderr();
  (void)waitProcess(server);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(log.find("which is not this cluster's server"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(cluster + "/postmaster.pid")) << "left to the server";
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
  pg.tree.file("blocker", "a file");
  pg.l.data = pg.tree.path("blocker/data");
  Status status = startPostgres(testing::freeTCPPort(), pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "chmod " + pg.tree.path("blocker/data") + ": Not a directory");
  EXPECT_TRUE(pg.calls().empty());
}

}  // namespace
}  // namespace zorvin
