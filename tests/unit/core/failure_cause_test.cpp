/*
 * Checks how a failed start is explained: heldPortsOf and lastFatalLine draw facts from error
 * texts, the PostgreSQL log and the listening sockets, and diagnoseFailure turns such facts into
 * advice for the user and a hint for the log. The diagnosis cases fill in the facts by hand, so no
 * disk has to be full and no file damaged; only the port test opens a real socket.
 */
#include "core/failure_cause.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvin {
namespace {

// 10 GiB, which the hints print as 10240 MB; enough that free space alone does not point to a full
// disk.
constexpr std::uint64_t PLENTY = 10ull << 30;
const std::string FATAL_SETTING =
    R"(FATAL:  configuration file "/d/pg/postgresql.conf" contains errors)";

// A baseline in which only the error text can point to a cause; each case then changes the one or
// two facts it is about.
failureFacts facts(std::string errorText) {
  return {.errorText = std::move(errorText), .dataDir = "/d", .root = "/tree", .freeBytes = PLENTY};
}

TEST(DiagnoseFailure, TellsEachKnownCauseWithItsReferenceAndWhatToLookAt) {
  struct causeCase {
    const char* name;
    failureFacts facts;
    const char* reference;
    const char* adviceStart;
    // Left empty beside a known reference, the hint is not compared; left empty beside an empty
    // reference, it must really be empty.
    std::string hint;
  };
  auto root = facts("initdb: exit status 1: initdb: error: cannot be run as root");
  auto rootServer = facts("postgres: exit status 1");
  // The error text gives only an exit status, so the cause has to come from PostgreSQL's own line.
  rootServer.lastFatal = R"(FATAL:  "root" execution of the PostgreSQL server is not permitted.)";
  auto low = facts("postgres: exit status 1");
  // 5 MiB free. Nothing in the texts mentions space, so the number alone must lead to the disk
  // advice.
  low.freeBytes = 5ull << 20;
  auto readOnly = facts("open /d/jwt.pem.tmp: Permission denied");
  readOnly.dataWritable = false;
  auto held = facts("postgres: exit status 1");
  held.heldPorts = {{.port = 54322, .role = "the database port", .setting = "ZORVIN_PG_PORT",
                     .program = "nc", .pid = 4242}};
  // Only the program name is emptied and the process number stays, yet the expected hint shows
  // neither: without a name the holder counts as not visible.
  auto unseen = held;
  unseen.heldPorts[0].program = "";
  auto setting = facts("postgres: exit status 1");
  setting.lastFatal = FATAL_SETTING;
  auto refused = facts("timed out waiting for 127.0.0.1:54322");
  // This line fits none of the more specific causes, so the general refusal is expected, with the
  // line quoted in the hint.
  refused.lastFatal = "FATAL:  could not map anonymous shared memory";
  const std::vector<causeCase> cases = {
      {"root", root, RUN_AS_ROOT_REFERENCE, "يعمل Zorvin بحساب مدير النظام (root)",
       "the hub runs as root, which PostgreSQL refuses: run it as an ordinary user"},
      {"root server", rootServer, RUN_AS_ROOT_REFERENCE, "يعمل Zorvin بحساب مدير النظام (root)", ""},
      {"no space", facts("write /d/pg/base/1/1259: No space left on device"),
       DISK_FULL_REFERENCE, "قرص هذا الكمبيوتر ممتلئ.",
       "the file system of the data directory /d has 10240 MB free (ZORVIN_DATA chooses the "
       "directory)"},
      {"little space", low, DISK_FULL_REFERENCE, "قرص هذا الكمبيوتر ممتلئ.",
       "the file system of the data directory /d has 5 MB free (ZORVIN_DATA chooses the "
       "directory)"},
      {"read-only data", readOnly, DATA_NOT_WRITABLE_REFERENCE,
       "لا يستطيع Zorvin الكتابة في مجلد بياناته.",
       "the data directory /d is not writable by the user the hub runs as: give it to that user "
       "or choose another with ZORVIN_DATA"},
      {"held port", held, PORT_IN_USE_REFERENCE,
       "برنامج آخر على هذا الكمبيوتر يستخدم المنفذ 54322 (nc). أغلق ذلك البرنامج",
       "port 54322 (the database port, ZORVIN_PG_PORT) is held by nc (process 4242): end that "
       "program or set ZORVIN_PG_PORT to a free port"},
      {"held by someone unseen", unseen, PORT_IN_USE_REFERENCE,
       "برنامج آخر على هذا الكمبيوتر يستخدم المنفذ 54322. أغلق",
       "port 54322 (the database port, ZORVIN_PG_PORT) is held by another program (not visible "
       "to this user): end that program or set ZORVIN_PG_PORT to a free port"},
      {"damaged program", facts("/tree/pgsql/bin/pg_ctl: Exec format error"),
       DAMAGED_FILE_REFERENCE, "أحد ملفات Zorvin ناقص أو تالف.",
       "a file of the installation tree /tree is missing or damaged: install Zorvin again "
       "(ZORVIN_ROOT chooses the tree; the shapes looked for are pgsql/, "
       "hub/.bin/pg/postgresql-* and .bin/pg/postgresql-*)"},
      {"missing program", facts("/tree/pgsql/bin/pg_ctl: No such file or directory"),
       DAMAGED_FILE_REFERENCE, "أحد ملفات Zorvin ناقص أو تالف.", ""},
      {"bad setting", setting, DB_SETTINGS_REFERENCE, "إعدادات قاعدة البيانات فيها خطأ.",
       "PostgreSQL said: " + FATAL_SETTING +
           " (see /d/postgres.log); look at /d/pg/postgresql.conf and "
           "/d/pg/postgresql.auto.conf"},
      {"other refusal", refused, DB_REFUSED_REFERENCE, "رفضت قاعدة البيانات أن تعمل.",
       "PostgreSQL said: FATAL:  could not map anonymous shared memory (see /d/postgres.log)"},
      {"unknown", facts("python3 stopped while starting on port 8210"), "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failureCause cause = diagnoseFailure(c.facts);
    EXPECT_EQ(cause.advice.reference, c.reference);
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the advice free to change.
    EXPECT_EQ(cause.advice.text.rfind(c.adviceStart, 0), 0u) << cause.advice.text;
    if (!c.hint.empty() || c.reference[0] == '\0') {
      EXPECT_EQ(cause.logHint, c.hint);
    }
  }
}

TEST(DiagnoseFailure, QuotesPostgreSQLBesideAnotherCause) {
  auto f = facts("postgres: exit status 1");
  // The lack of space is named only here; the error text is silent and the free bytes are
  // plentiful. The hint must carry both parts, PostgreSQL's words first, then the disk, joined by
  // a semicolon.
  f.lastFatal = R"(FATAL:  could not write lock file "postmaster.pid": No space left on device)";
  failureCause cause = diagnoseFailure(f);
  EXPECT_EQ(cause.advice.reference, DISK_FULL_REFERENCE);
  EXPECT_EQ(cause.logHint, "PostgreSQL said: " + f.lastFatal +
                               " (see /d/postgres.log); the file system of the data directory /d "
                               "has 10240 MB free (ZORVIN_DATA chooses the directory)");
}

TEST(LastFatalLine, IsTheLastOneInTheTail) {
  // Of the two FATAL lines the later one wins; the time and process prefix before the word and the
  // carriage return after it are both dropped.
  EXPECT_EQ(lastFatalLine("LOG:  starting\nFATAL:  old\nLOG:  x\n2027-01-02 UTC [9] FATAL:  new one\r\n"
                          "LOG:  database system is shut down\n"),
            "FATAL:  new one");
  EXPECT_EQ(lastFatalLine("LOG:  only logs\n"), "");
  // The last line counts even if it has no line feed yet.
  EXPECT_EQ(lastFatalLine("FATAL:  without a line feed"), "FATAL:  without a line feed");
}

TEST(HeldPorts, NamesThePortItsSettingAndTheProgramThatListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, and getsockname below reads back
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  // Only pg has a listener, this test's own socket; rest is the next number up, for the case of a
  // port that is named but not held.
  hubPorts ports{.hub = 1, .pg = port, .api = 3, .web = 4, .rest = port + 1};

  // Neither text contains a port number; the FATAL line about TCP/IP sockets is enough to point to
  // the database port.
  auto byFatal = heldPortsOf("postgres: exit status 1", "FATAL:  could not create any TCP/IP sockets",
                             ports);
  ASSERT_EQ(byFatal.size(), 1u);
  EXPECT_EQ(byFatal[0].port, port);
  EXPECT_EQ(byFatal[0].setting, "ZORVIN_PG_PORT");
  // The test process is itself the listener, so its own number must be found.
  EXPECT_EQ(byFatal[0].pid, ::getpid());
  EXPECT_FALSE(byFatal[0].program.empty());

  // Here the number in the error text selects the port, by comparison with the configured ones.
  // The entry is returned even when no listener is found, with the program left empty.
  auto byError = heldPortsOf("port " + std::to_string(port + 1) + " is held by another program",
                             "", ports);
  ASSERT_EQ(byError.size(), 1u);
  EXPECT_EQ(byError[0].role, "the PostgREST port");
  EXPECT_EQ(byError[0].program, "");  // nothing listens there
  // A plain timeout does not say that a port is held, so the list stays empty.
  EXPECT_TRUE(heldPortsOf("timed out waiting for 127.0.0.1:3211", "", ports).empty());
  ::close(fd);
}

}  // namespace
}  // namespace zorvin
