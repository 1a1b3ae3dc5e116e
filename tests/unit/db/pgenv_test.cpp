/*
 * Checks the environment handed to PostgreSQL programs. Each table case sets the inherited
 * variables through EnvGuard, calls pgEnv and compares the complete list, so order, duplicates and
 * untouched entries all count. The last test then measures pgEnvWithPassword against pgEnv itself.
 */
#include "db/pgenv.h"

#include <gtest/gtest.h>

#include "db_fixtures.h"

namespace zorvin {
namespace {

using testing::EnvGuard;

// The name becomes part of the generated test's name, so it must be unique and made of letters and
// digits. An empty python path adds no directory; otherwise its directory part joins the path, as
// /py/python gives /py.
struct PgEnvCase {
  const char* name;
  EnvList inherited;
  std::string python;
  EnvList expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PgEnvCase& c, std::ostream* os) {
  *os << c.name;
}

class PgEnvTest : public ::testing::TestWithParam<PgEnvCase> {};

TEST_P(PgEnvTest, PrefixesTheFirstPathEntryAndAppendsTheLibraryPaths) {
  const PgEnvCase& c = GetParam();
  EnvGuard env(c.inherited);
  layout l{.pgBin = "/pg/bin", .pgLib = "/pg/lib", .python = c.python};
  EXPECT_EQ(pgEnv(l), c.expected);
}

// With pATH=/first and python at /py/python the result is pATH=/pg/bin:/py:/first, while a later
// PATH stays as it was. An empty PATH keeps the separator and gives /pg/bin: but a missing one
// gives /pg/bin alone, placed after the inherited entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, PgEnvTest,
    ::testing::Values(PgEnvCase{"NoPath",
                                {"HOME=/home/clinic"},
                                "/app/python/bin/python3",
                                {"HOME=/home/clinic", "PATH=/pg/bin:/app/python/bin",
                                 "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}},
                      PgEnvCase{"PathInAnotherCaseKeepsItsName",
                                {"Path=/usr/bin", "HOME=/h"},
                                "",
                                {"Path=/pg/bin:/usr/bin", "HOME=/h", "DYLD_LIBRARY_PATH=/pg/lib",
                                 "LD_LIBRARY_PATH=/pg/lib"}},
                      PgEnvCase{"EmptyPathValue",
                                {"PATH="},
                                "",
                                {"PATH=/pg/bin:", "DYLD_LIBRARY_PATH=/pg/lib",
                                 "LD_LIBRARY_PATH=/pg/lib"}},
                      PgEnvCase{"OnlyTheFirstMatchChanges",
                                {"pATH=/first", "PATH=/second"},
                                "/py/python",
                                {"pATH=/pg/bin:/py:/first", "PATH=/second",
                                 "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}},
                      PgEnvCase{"InheritedLibraryPathsAreOverriddenAtTheEnd",
                                {"LD_LIBRARY_PATH=/old", "PATH=/bin"},
                                "",
                                {"LD_LIBRARY_PATH=/old", "PATH=/pg/bin:/bin",
                                 "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}},
                      PgEnvCase{"PathLikeNamesDoNotMatch",
                                {"PATHS=/x", "MYPATH=/y"},
                                "",
                                {"PATHS=/x", "MYPATH=/y", "PATH=/pg/bin",
                                 "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PgEnvWithPassword, AddsPgpasswordOnlyForAPassword) {
  EnvGuard env({"PATH=/bin"});
  layout l{.pgBin = "/pg/bin", .pgLib = "/pg/lib"};
  // An empty password must leave no PGPASSWORD entry at all, not one with an empty value.
  EXPECT_EQ(pgEnvWithPassword(l, ""), pgEnv(l));
  EnvList withPassword = pgEnv(l);
  withPassword.push_back("PGPASSWORD=s3cret");
  EXPECT_EQ(pgEnvWithPassword(l, "s3cret"), withPassword);
}

}  // namespace
}  // namespace zorvin
