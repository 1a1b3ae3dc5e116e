/*
 * Checks the helpers that clean, join and split paths, with the results for empty input.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

TEST(PathsTest, CleanPath) {
  // A ".." removes the name before it: in "x/y/../../.." two use up y and x and the third stays,
  // while at the root it vanishes.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/b/../../..", "/"},
      {"a/../..", ".."},  {"../../x", "../../x"}, {"./a", "a"},         {"/a/./b/../c", "/a/c"},
      {"x/y/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PathsTest, JoinDirAndBase) {
  EXPECT_EQ(joinPath({"/root", "hub", ".bin", "pg"}), "/root/hub/.bin/pg");
  // The empty part is skipped, and /root/../x is then cleaned to /x.
  EXPECT_EQ(joinPath({"/root/", "", "../x"}), "/x");
  EXPECT_EQ(joinPath({".", "..", ".."}), "../..");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(dirName("/usr/bin/psql"), "/usr/bin");
  EXPECT_EQ(dirName("psql"), ".");
  EXPECT_EQ(dirName(""), ".");
  EXPECT_EQ(baseName("/usr/bin/psql"), "psql");
  EXPECT_EQ(baseName("postgrest"), "postgrest");
}

}  // namespace
}  // namespace zorvin
