/*
 * Runs ensureSchema against fake PostgreSQL programs that record their arguments and environment,
 * and a small apply.sh that leaves its traces in the fake directory. The expected path is a probe
 * for the clinics table, the script only if the probe prints nothing, then one psql run for the
 * migration files that exist. The tests break one stage at a time and check both the error text
 * and that no later stage ran.
 */
#include "db/schema.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db_fixtures.h"

namespace zorvin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using testing::FakePostgres;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::readFile;
using Calls = std::vector<std::vector<std::string>>;

constexpr int PORT = 54998;
const std::string SECRET = "ffeeddccbbaa99887766554433221100ffeeddccbbaa9988";

class EnsureSchemaTest : public ::testing::Test {
 protected:
  // Gives each test a complete schema directory and a known secret, so that a test only has to
  // remove or replace what it is about. The script appends to apply.runs, so a second run would
  // show up as a second line.
  void SetUp() override {
    pg.tree.file("data/db.key", SECRET);
    // The schema script records its environment and working directory.
    pg.tree.file("schema/apply.sh", "env -0 > '" + pg.tree.path("fake/apply.env") +
                                        "'\n"
                                        "pwd > '" +
                                        pg.tree.path("fake/apply.cwd") +
                                        "'\n"
                                        "echo ran >> '" +
                                        pg.tree.path("fake/apply.runs") + "'\n");
    for (auto name : MIGRATIONS) pg.tree.file("schema/" + std::string(name), "SELECT 1;\n");
  }

  // The probe finds the schema (prints 1) or not.
  void schemaPresent(bool present) {
    // The tenth argument is -tAc only in the probe; in the migration run that place holds -v, so
    // the migrations do not get this answer. Passing false installs nothing and relies on the fake
    // psql being silent by default.
    if (present) pg.hook("psql", "[ \"${10}\" = -tAc ] && echo 1\n");
  }

  // The one psql run of the migration files: each after its mark, each but
  // the first in a session of its own.
  std::vector<std::string> migrationsRun(const std::vector<std::string_view>& names) const {
    // ON_ERROR_STOP makes psql end with status 3 at the first failing statement of a file; without
    // it psql would go on to the next one.
    std::vector<std::string> run = {
        "psql", "-w",       "-h", "127.0.0.1", "-p", std::to_string(PORT),
        "-U",   "postgres", "-d", "zorvin",    "-v", "ON_ERROR_STOP=1"};
    for (auto name : names) {
      // For a.sql and b.sql this gives the mark of a, file a, the mark of b, \connect, file b. The
      // mark comes before the file and before the reconnect, so the last one printed names the
      // file that psql was busy with. The reconnect keeps session settings of one file from
      // reaching the next.
      run.insert(run.end(), {"-c", "\\echo 'applying migration " + std::string(name) + "'"});
      if (name != names.front()) run.insert(run.end(), {"-c", "\\connect"});
      run.insert(run.end(), {"-f", pg.l.schema + "/" + std::string(name)});
    }
    return run;
  }
  std::vector<std::string_view> allMigrations() const {
    return {MIGRATIONS.begin(), MIGRATIONS.end()};
  }

  std::vector<std::string> probeRun() const {
    return {"psql",
            "-w",
            "-h",
            "127.0.0.1",
            "-p",
            std::to_string(PORT),
            "-U",
            "postgres",
            "-d",
            "zorvin",
            "-tAc",
            "SELECT 1 FROM information_schema.tables WHERE table_schema='public' AND "
            "table_name='clinics'"};
  }

  std::vector<std::string> applyEnv() const {
    std::vector<std::string> entries;
    std::string text = readFile(pg.tree.path("fake/apply.env"));
    // Entries are split at NUL because a value may contain newlines. The loop relies on env -0
    // ending the last entry with a NUL too, which moves start to the end of the text.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\0', start);
      entries.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return entries;
  }

  FakePostgres pg;
};

TEST_F(EnsureSchemaTest, FirstStartRunsTheScriptThenEveryMigrationInOrder) {
  schemaPresent(false);
  ::testing::internal::CaptureStderr();
  Status status = ensureSchema(PORT, pg.l);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error().text;
  // Compared in full, so the first run logs this one line and nothing about the single migrations.
  EXPECT_EQ(log, "applying the clinic schema (first run)\n");
  EXPECT_EQ(readFile(pg.tree.path("fake/apply.runs")), "ran\n");

  EXPECT_EQ(pg.calls(), (Calls{probeRun(), migrationsRun(allMigrations())}));
  // The expected list is built from MIGRATIONS itself, so this pins its end by name. The order is
  // that of the list, not of the file numbers: 004 comes after 006.
  EXPECT_EQ(pg.calls().back().back(), pg.l.schema + "/004_sync_capture.sql");

  // A superset, because the script also gets other entries besides the ones named here.
  EXPECT_THAT(applyEnv(),
              IsSupersetOf({"PGPASSWORD=" + SECRET, std::string("PGHOST=127.0.0.1"),
                            "PGPORT=" + std::to_string(PORT), std::string("PGUSER=postgres"),
                            std::string("PGDATABASE=zorvin"), std::string("PGCLIENTENCODING=UTF8"),
                            std::string("PYTHONUTF8=1"), "PSQL=" + pg.l.psql,
                            "LD_LIBRARY_PATH=" + pg.l.pgLib}));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The script runs in the caller's working directory, not in the schema directory.
  EXPECT_EQ(readFile(pg.tree.path("fake/apply.cwd")), std::string(cwd) + "\n");

  // The probe and the migrations get the secret but not the script's extras.
  for (size_t run : {size_t{0}, size_t{1}}) {
    EXPECT_THAT(pg.envOf(run), Contains("PGPASSWORD=" + SECRET));
    EXPECT_THAT(pg.envOf(run), Not(Contains("PGDATABASE=zorvin")));
  }
}

TEST_F(EnsureSchemaTest, LaterStartsOnlyRunTheMigrations) {
  schemaPresent(true);
  ASSERT_TRUE(ensureSchema(PORT, pg.l));
  EXPECT_FALSE(std::filesystem::exists(pg.tree.path("fake/apply.runs")));
  EXPECT_EQ(pg.calls(), (Calls{probeRun(), migrationsRun(allMigrations())}));
}

TEST_F(EnsureSchemaTest, MissingMigrationFilesAreSkipped) {
  schemaPresent(true);
  // One of the two is the last of the list, so the run must also end properly on a different file.
  std::filesystem::remove(pg.tree.path("schema/009_korel_skip_doctor_approval.sql"));
  std::filesystem::remove(pg.tree.path("schema/004_sync_capture.sql"));
  ASSERT_TRUE(ensureSchema(PORT, pg.l));
  std::vector<std::string_view> present;
  for (auto name : MIGRATIONS) {
    if (name != "009_korel_skip_doctor_approval.sql" && name != "004_sync_capture.sql") {
      present.push_back(name);
    }
  }
  EXPECT_EQ(pg.calls(), (Calls{probeRun(), migrationsRun(present)}));
}

TEST_F(EnsureSchemaTest, WithoutMigrationFilesPsqlRunsOnlyForTheProbe) {
  schemaPresent(true);
  for (auto name : MIGRATIONS) std::filesystem::remove(pg.tree.path("schema/" + std::string(name)));
  ASSERT_TRUE(ensureSchema(PORT, pg.l));
  // With nothing to apply, not even a psql run without files is started.
  EXPECT_EQ(pg.calls(), (Calls{probeRun()}));
}

// The fake psql goes through its -c and -f arguments as psql does: it prints
// the marks, and stops with psql's status for a failed script at the first
// file that matches the pattern.
std::string psqlFailingAt(const std::string& filePattern) {
  // Each argument is looked at together with the one before it, which tells a -c text from a -f
  // file. For a mark, the text between its quotes is printed, as psql's \echo would do. The file
  // pattern stays unquoted in the shell, so that its * matches the directory.
  return "[ \"${10}\" = -tAc ] && echo 1\n"
         "prev=\n"
         "for a in \"$@\"; do\n"
         "  case \"$prev $a\" in\n"
         "    \"-c \\\\echo \"*) m=${a#*\\'}; printf '%s\\n' \"${m%\\'}\";;\n"
         "    \"-f \"" +
         filePattern +
         ") echo 'ERROR: broken' >&2; exit 3;;\n"
         "  esac\n"
         "  prev=$a\n"
         "done\n";
}

TEST_F(EnsureSchemaTest, AFailingRunIsNamedAfterTheFileItStoppedIn) {
  schemaPresent(true);
  // Each hook replaces the previous one and therefore answers the probe itself. The error names
  // the file of the last mark printed; without a mark the blame falls on the first file,
  // 002_hub.sql.
  struct {
    std::string psql;
    std::string error;
  } cases[] = {
      {psqlFailingAt("*/006_medlab.sql"), "006_medlab.sql: exit status 3"},
      {psqlFailingAt("*/004_sync_capture.sql"), "004_sync_capture.sql: exit status 3"},
      // No connection at all: psql ends before its first mark.
      {"[ \"${10}\" = -tAc ] && echo 1 || exit 2\n", "002_hub.sql: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    pg.hook("psql", c.psql);
    Status status = ensureSchema(PORT, pg.l);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.error);
  }
}

TEST_F(EnsureSchemaTest, FailingScriptStopsBeforeTheMigrations) {
  // The fake probe prints nothing here, so the schema counts as absent and the script is run.
  pg.tree.file("schema/apply.sh", "exit 4\n");
  Status status = ensureSchema(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "schema: exit status 4");
  EXPECT_EQ(pg.calls(), (Calls{probeRun()}));
}

TEST_F(EnsureSchemaTest, MissingScriptIsAScriptFailure) {
  std::filesystem::remove(pg.tree.path("schema/apply.sh"));
  Status status = ensureSchema(PORT, pg.l);
  ASSERT_FALSE(status);
  // 127 is the shell's own status for a script it cannot find, so a missing file needs no separate
  // error.
  EXPECT_EQ(status.error().text, "schema: exit status 127");
}

TEST_F(EnsureSchemaTest, SecretErrorComesFirst) {
  // The secret cannot be opened in a directory that does not exist, and that must be noticed
  // before any program is started.
  pg.l.data = pg.tree.path("no/such/dir");
  Status status = ensureSchema(PORT, pg.l);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "open " + pg.tree.path("no/such/dir") + "/db.key: No such file or directory");
  EXPECT_TRUE(pg.calls().empty());
}

}  // namespace
}  // namespace zorvin
