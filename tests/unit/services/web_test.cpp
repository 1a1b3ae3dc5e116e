#include "services/web.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/envlist.h"
#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::EnvGuard;
using testing::TempTree;

constexpr size_t WEB_ENTRIES = 5;

TEST(StandaloneServer, CandidatesInOrder) {
  TempTree tree;
  std::string f = tree.dir("frontend");
  EXPECT_EQ(standaloneServer(f), "");
  tree.file("frontend/.next/standalone/server.js");
  EXPECT_EQ(standaloneServer(f), f + "/.next/standalone/server.js");
  tree.file("frontend/.next-hub/standalone/server.js");
  EXPECT_EQ(standaloneServer(f), f + "/.next-hub/standalone/server.js");
  // Any kind of entry counts, a directory too.
  tree.dir("frontend/standalone/server.js");
  EXPECT_EQ(standaloneServer(f), f + "/standalone/server.js");
}

TEST(StandaloneServer, BrokenLinkDoesNotCount) {
  TempTree tree;
  std::string f = tree.dir("frontend/standalone");
  ASSERT_EQ(::symlink("missing.js", (f + "/server.js").c_str()), 0);
  EXPECT_EQ(standaloneServer(tree.path("frontend")), "");
}

TEST(BundledNode, Candidates) {
  TempTree tree;
  EXPECT_EQ(bundledNode(tree.root()), "node");
  tree.dir("node/bin/node");  // a directory is not a program
  EXPECT_EQ(bundledNode(tree.root()), "node");
  std::string exe = tree.file("node/node.exe");
  EXPECT_EQ(bundledNode(tree.root()), exe);
  ASSERT_EQ(::rmdir(tree.path("node/bin/node").c_str()), 0);
  std::string unix = tree.file("node/bin/node");
  EXPECT_EQ(bundledNode(tree.root()), unix);
}

class WebCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ZORVIN_HUB_DEV");
    l_.root = tree_.root();
    l_.frontend = tree_.dir("frontend");
  }
  std::string standalone() { return tree_.file("frontend/standalone/server.js"); }

  TempTree tree_;
  EnvGuard env_;
  layout l_;
};

TEST_F(WebCommand, StandaloneWithNodeFromTheSearchPath) {
  std::string server = standalone();
  auto command = webCommand(13219, 18080, l_);
  EXPECT_EQ(command.program, "node");
  EXPECT_EQ(command.args, std::vector<std::string>{"server.js"});
  EXPECT_EQ(command.dir, tree_.path("frontend/standalone"));
}

TEST_F(WebCommand, DevelopmentModeOnlyForExactlyOne) {
  standalone();
  struct Case {
    const char* value;
    bool development;
  } cases[] = {{"1", true}, {"true", false}, {"1 ", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("ZORVIN_HUB_DEV", c.value);
    auto command = webCommand(13219, 18080, l_);
    EXPECT_EQ(command.program, c.development ? "npm" : "node");
  }
}

TEST_F(WebCommand, DevelopmentModeRunsTheDevScript) {
  auto command = webCommand(13219, 18080, l_);  // no standalone build
  EXPECT_EQ(command.program, "npm");
  EXPECT_EQ(command.args, (std::vector<std::string>{"run", "dev", "--", "--port", "13219",
                                                    "--hostname", "127.0.0.1"}));
  EXPECT_EQ(command.dir, l_.frontend);
}

TEST_F(WebCommand, WholeEnvironmentThenFiveEntries) {
  env_.set("PORT", "1234");
  env_.set("HOSTNAME", "elsewhere");
  standalone();
  const EnvList env = *webCommand(13219, 18080, l_).env;
  const EnvList inherited = processEnvironment();
  ASSERT_EQ(env.size(), inherited.size() + WEB_ENTRIES);
  EXPECT_EQ(EnvList(env.begin(), env.end() - WEB_ENTRIES), inherited);
  EXPECT_EQ(EnvList(env.end() - WEB_ENTRIES, env.end()),
            (EnvList{
                "NEXT_PUBLIC_ZORVIN_HUB=1",
                "NEXT_PUBLIC_API_URL=/api",
                "ZORVIN_INTERNAL_ORIGIN=http://127.0.0.1:18080",
                "PORT=13219",
                "HOSTNAME=127.0.0.1",
            }));
  // What the child sees: the web port wins over the inherited PORT.
  EnvList seen = lastEntryPerName(env);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "PORT=13219"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "PORT=1234"), seen.end());
}

}  // namespace
}  // namespace zorvin
