#include "db/pgenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

namespace zorvin {
namespace {

// Replaces the process environment with the given entries for one test.
void setEnvironment(const EnvList& entries) {
  ::clearenv();
  for (const auto& entry : entries) ::putenv(const_cast<char*>(entry.c_str()));
}

TEST(PgEnvTest, SearchPathAndLibraryPaths) {
  struct Case {
    const char* name;
    EnvList inherited;
    std::string python;
    EnvList expected;
  } cases[] = {
      {"no PATH at all", {"HOME=/h"}, "",
       {"HOME=/h", "PATH=/pg/bin", "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}},
      {"the first PATH in any letter case, with Python",
       {"Path=/usr/bin", "PATH=/second", "LD_LIBRARY_PATH=/old"}, "/py/bin/python3",
       {"Path=/pg/bin:/py/bin:/usr/bin", "PATH=/second", "LD_LIBRARY_PATH=/old",
        "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}},
      {"an empty PATH", {"PATH="}, "",
       {"PATH=/pg/bin:", "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}},
      {"a PATHS variable is not PATH", {"PATHS=/x"}, "",
       {"PATHS=/x", "PATH=/pg/bin", "DYLD_LIBRARY_PATH=/pg/lib", "LD_LIBRARY_PATH=/pg/lib"}},
  };
  for (const auto& c : cases) {
    setEnvironment(c.inherited);
    layout l;
    l.pgBin = "/pg/bin";
    l.pgLib = "/pg/lib";
    l.python = c.python;
    EXPECT_EQ(pgEnv(l), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zorvin
