/*
 * Checks how an installation root is turned into a set of paths, by building small directory trees
 * on disk and resolving them. Most tests start from the complete bundle tree, then add or damage
 * one part and compare the resolved paths or the exact error text. Two environment variables,
 * ZORVIN_ROOT and ZORVIN_DATA, steer the result, so the fixture clears both before each test. The
 * later tests cover the search for a root starting from an executable's path, and the glob and
 * first-match helpers.
 */
#include "core/layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::TempTree;

// Builds a complete installation under root in the bundle shape (pgsql, bin).
void completeTree(const TempTree& tree, const std::string& root) {
  // An empty root must add no slash, or "pgsql/bin" would become the absolute "/pgsql/bin".
  std::string r = root.empty() ? "" : root + "/";
  tree.dir(r + "pgsql/bin");
  tree.file(r + "bin/postgrest", "", true);
  tree.dir(r + "backend");
  tree.dir(r + "frontend");
  tree.dir(r + "schema");
}

class LayoutTest : public ::testing::Test {
 protected:
  testing::EnvGuard env;

  void SetUp() override {
    // Values inherited from the caller's shell would otherwise win over the trees built here.
    env.unset("ZORVIN_ROOT");
    env.unset("ZORVIN_DATA");
  }
  TempTree tree;
};

TEST_F(LayoutTest, BundleShapeFillsEveryField) {
  completeTree(tree, "r");
  tree.file("r/python/bin/python3", "", true);
  auto l = layoutAt(tree.path("r"));
  ASSERT_TRUE(l) << l.error().text;
  std::string r = tree.path("r");
  // Filled by position, so the order must follow the fields of layout. The tree holds pgsql/bin
  // but no psql, initdb, lib or share: those paths are derived from the root, not looked up.
  layout expected{r,
                  r + "/hub/data",
                  r + "/pgsql/bin",
                  r + "/pgsql/lib",
                  r + "/pgsql/share",
                  r + "/pgsql/bin/psql",
                  r + "/pgsql/bin/initdb",
                  r + "/pgsql/bin/pg_ctl",
                  r + "/pgsql/bin/postgres",
                  r + "/bin/postgrest",
                  r + "/backend",
                  r + "/frontend",
                  r + "/schema",
                  r + "/python/bin/python3"};
  EXPECT_EQ(*l, expected);
}

TEST_F(LayoutTest, HiddenShapePicksTheFirstGlobMatchInByteOrder) {
  tree.dir("r/hub/.bin/pg/postgresql-9.6/bin");
  // Byte order is not version order: '1' sorts before '9', so 16.4 is picked ahead of 9.6.
  tree.dir("r/hub/.bin/pg/postgresql-16.4/bin");
  tree.file("r/hub/.bin/pgrest/postgrest", "", true);
  tree.dir("r/app/backend/.venv/bin");
  tree.file("r/app/backend/.venv/bin/python", "", true);
  tree.dir("r/app/frontend");
  tree.dir("r/hub/schema");
  auto l = layoutAt(tree.path("r"));
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_EQ(l->pgBin, tree.path("r/hub/.bin/pg/postgresql-16.4/bin"));
  EXPECT_EQ(l->postgrest, tree.path("r/hub/.bin/pgrest/postgrest"));
  EXPECT_EQ(l->backend, tree.path("r/app/backend"));
  EXPECT_EQ(l->schema, tree.path("r/hub/schema"));
  EXPECT_EQ(l->python, tree.path("r/app/backend/.venv/bin/python"));
}

TEST_F(LayoutTest, CandidatesThatDoNotCount) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture; each gets its tree as the
    // argument.
    void (*breakTree)(const TempTree&);
    const char* error;  // empty: resolves
  } cases[] = {
      {"pgsql file falls back to the pattern",
       [](const TempTree& t) {
         // The directory still holds bin, which a plain remove would refuse to delete.
         std::filesystem::remove_all(t.path("r/pgsql"));
         t.file("r/pgsql", "not a directory");
         t.dir("r/.bin/pg/postgresql-15/bin");
       },
       ""},
      {"pgsql file and no pattern",
       [](const TempTree& t) {
         std::filesystem::remove_all(t.path("r/pgsql"));
         t.file("r/pgsql");
       },
       "postgres binaries not found under "},
      {"only the first glob match counts",
       [](const TempTree& t) {
         std::filesystem::remove_all(t.path("r/pgsql"));
         // The search stops at postgresql-1 even though postgresql-2 has a usable bin.
         t.file("r/.bin/pg/postgresql-1");  // first in byte order, a file
         t.dir("r/.bin/pg/postgresql-2/bin");
       },
       "postgres binaries not found under "},
      {"a directory at bin/postgrest",
       [](const TempTree& t) {
         std::filesystem::remove(t.path("r/bin/postgrest"));
         t.dir("r/bin/postgrest");
       },
       "postgrest not found under "},
      {"missing schema", [](const TempTree& t) { std::filesystem::remove(t.path("r/schema")); },
       "backend, frontend or schema missing under "},
      {"a broken link is not a backend",
       [](const TempTree& t) {
         std::filesystem::remove(t.path("r/backend"));
         // The link itself exists but its target does not, so the entry must be judged by what it
         // points to.
         std::filesystem::create_symlink(t.path("nowhere"), t.path("r/backend"));
       },
       "backend, frontend or schema missing under "},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so that the damage of one does not reach the next.
    TempTree t;
    completeTree(t, "r");
    c.breakTree(t);
    auto l = layoutAt(t.path("r"));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(l) << c.name << ": " << l.error().text;
    } else {
      // Must stop here on an unexpected success, since there would be no error to read below.
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().text, c.error + t.path("r")) << c.name;
    }
  }
}

// Python is optional: without an interpreter the layout still resolves.
TEST_F(LayoutTest, NoPythonLeavesItEmpty) {
  completeTree(tree, "r");
  auto l = layoutAt(tree.path("r"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->python, "");
}

TEST_F(LayoutTest, DataDirFromTheEnvironmentIsMadeAbsoluteOnly) {
  completeTree(tree, "r");
  env.set("ZORVIN_DATA", "/abs//data/");
  auto l = layoutAt(tree.path("r"));
  ASSERT_TRUE(l);
  // An absolute value keeps its doubled and trailing slashes; the relative one below is joined to
  // the working directory and loses both.
  EXPECT_EQ(l->data, "/abs//data/");
  // The PostgreSQL programs run in another working directory.
  env.set("ZORVIN_DATA", "rel//data/");
  EXPECT_EQ(dataDir("/x/"), std::filesystem::current_path().string() + "/rel/data");
  // Empty counts as unset, so the default under the root applies, without doubling the root's own
  // slash.
  env.set("ZORVIN_DATA", "");
  EXPECT_EQ(dataDir("/x/"), "/x/hub/data");
}

TEST_F(LayoutTest, FindLayoutCandidateOrder) {
  // exe at top/a/b/zorvin-hub: candidates are ZORVIN_ROOT, top/a/b, top, top/a.
  tree.file("top/a/b/zorvin-hub", "", true);
  std::string exe = tree.path("top/a/b/zorvin-hub");

  // Trees are added from the lowest priority to the highest and stay in place, so each step shows
  // the new one winning over those before it.
  completeTree(tree, "top/a");
  auto parentOnly = findLayoutFor(exe);
  ASSERT_TRUE(parentOnly);
  EXPECT_EQ(parentOnly->root, tree.path("top/a"));

  completeTree(tree, "top");
  auto both = findLayoutFor(exe);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->root, tree.path("top")) << "the grandparent comes before the parent";

  completeTree(tree, "elsewhere");
  env.set("ZORVIN_ROOT", (tree.path("elsewhere") + "/"));
  auto fromEnv = findLayoutFor(exe);
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->root, tree.path("elsewhere") + "/") << "ZORVIN_ROOT is taken unchanged";
}

TEST_F(LayoutTest, FindLayoutGivesTheParentsError) {
  tree.file("top/a/b/zorvin-hub", "", true);
  // Has pgsql/bin, so its own failure would be about something else; the expected text can only
  // come from top/a, the last candidate.
  tree.dir("incomplete/pgsql/bin");
  env.set("ZORVIN_ROOT", tree.path("incomplete"));
  auto l = findLayoutFor(tree.path("top/a/b/zorvin-hub"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text, "postgres binaries not found under " + tree.path("top/a"));
}

TEST_F(LayoutTest, UnresolvableExecutableLooksAroundTheWorkingDirectory) {
  completeTree(tree, "w");
  std::string previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is restored before the assertions,
  // since a failing ASSERT returns at once and would leave later tests inside a removed tree.
  std::filesystem::current_path(tree.path("w"));
  auto l = findLayoutFor(tree.path("gone/zorvin-hub"));
  std::filesystem::current_path(previous);
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_EQ(l->root, ".");
  EXPECT_EQ(l->pgBin, "pgsql/bin");
}

TEST_F(LayoutTest, GlobOneEdges) {
  tree.file("g/b-2");
  tree.file("g/b-10");
  tree.file("g/.b-hidden");
  // Compared byte by byte, '1' comes before '2', so b-10 precedes b-2.
  EXPECT_EQ(globOne(tree.path("g/b-*")), tree.path("g/b-10"));
  // Unlike in a shell, the star matches hidden names too, and '.' sorts before 'b'.
  EXPECT_EQ(globOne(tree.path("g/*")), tree.path("g/.b-hidden"));
  // An unclosed bracket gives no match rather than a failure.
  EXPECT_EQ(globOne(tree.path("g/[b-")), "");
  EXPECT_EQ(globOne(tree.path("missing/*")), "");
  // Empty entries and entries of the wrong kind are skipped: here a directory, in the next line a
  // file.
  EXPECT_EQ(firstFile({"", tree.path("g"), tree.path("g/b-2")}), tree.path("g/b-2"));
  EXPECT_EQ(firstDir({"", tree.path("g/b-2"), tree.path("g")}), tree.path("g"));
}

}  // namespace
}  // namespace zorvin
