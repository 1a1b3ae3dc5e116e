#include "services/cloud.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::TempTree;

struct DotEnvCase {
  const char* name;
  const char* text;
  std::map<std::string, std::string> values;
};

void PrintTo(const DotEnvCase& c, std::ostream* os) {
  *os << c.name;
}

class DotEnvTable : public ::testing::TestWithParam<DotEnvCase> {};

TEST_P(DotEnvTable, Parses) {
  EXPECT_EQ(parseDotEnv(GetParam().text), GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DotEnvTable,
    ::testing::Values(
        DotEnvCase{"Plain", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
        DotEnvCase{"DoubleQuoted",
                   "NEXT_PUBLIC_SUPABASE_URL=\"https://x.example\"",
                   {{"NEXT_PUBLIC_SUPABASE_URL", "https://x.example"}}},
        DotEnvCase{"TrimmedAroundNameAndValue", "  A  =  value  \r\n", {{"A", "value"}}},
        DotEnvCase{"CommentEvenWithAssignment", "#NEXT_PUBLIC_SUPABASE_URL=x\n # B=y", {}},
        DotEnvCase{"NoEqualsSkipped", "JUSTAWORD\n\n   \nA=1", {{"A", "1"}}},
        DotEnvCase{"FirstEqualsSplits", "A=b=c", {{"A", "b=c"}}},
        DotEnvCase{"LaterLineWins", "A=1\nA=2", {{"A", "2"}}},
        DotEnvCase{"MixedQuotesBothEnds", "A= \"'two words'\" ", {{"A", "two words"}}},
        DotEnvCase{"QuotesInsideKept", "A=\"it's\"", {{"A", "it's"}}},
        DotEnvCase{"UnbalancedQuotesStripped", "A='''x\"", {{"A", "x"}}},
        DotEnvCase{"OnlyQuotesGiveEmpty", "A=\"\"''", {{"A", ""}}},
        DotEnvCase{"EmptyValue", "A=", {{"A", ""}}},
        DotEnvCase{"NoExportSyntax", "export A=1", {{"export A", "1"}}},
        DotEnvCase{"NoTrailingComments", "A=1 # one", {{"A", "1 # one"}}},
        DotEnvCase{"NoEscapes", "A=\"a\\nb\"", {{"A", "a\\nb"}}},
        DotEnvCase{"EmptyName", "=x", {{"", "x"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets or unsets the hub's cloud variables for one test and restores them.
class CloudFromEnv : public ::testing::Test {
 protected:
  testing::EnvGuard env;

  void SetUp() override {
    env.set("ZORVIN_CLOUD_SUPABASE_URL", "https://env.example");
    env.set("ZORVIN_CLOUD_ANON_KEY", "env-key");
  }
  cloudSettings withDotEnv(const std::string& text) {
    tree_.file("backend/.env", text);
    return cloudFromEnv(layoutHere());
  }
  layout layoutHere() {
    layout l;
    l.backend = tree_.dir("backend");
    return l;
  }
  TempTree tree_;
};

TEST_F(CloudFromEnv, WithoutFileTakesTheEnvironment) {
  EXPECT_EQ(cloudFromEnv(layoutHere()), (cloudSettings{"https://env.example", "env-key"}));
}

TEST_F(CloudFromEnv, WithoutFileOrEnvironmentBothEmpty) {
  env.unset("ZORVIN_CLOUD_SUPABASE_URL");
  env.unset("ZORVIN_CLOUD_ANON_KEY");
  EXPECT_EQ(cloudFromEnv(layoutHere()), (cloudSettings{"", ""}));
}

TEST_F(CloudFromEnv, UnreadableFileTakesTheEnvironment) {
  tree_.dir("backend/.env");  // a directory cannot be read as a file
  EXPECT_EQ(cloudFromEnv(layoutHere()), (cloudSettings{"https://env.example", "env-key"}));
}

TEST_F(CloudFromEnv, ReadableFileNeverFallsBack) {
  EXPECT_EQ(withDotEnv("OTHER=1\n"), (cloudSettings{"", ""}));
  EXPECT_EQ(withDotEnv(""), (cloudSettings{"", ""}));
}

TEST_F(CloudFromEnv, AnonKeyNamesInOrder) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"SUPABASE_ANON_KEY=a\nNEXT_PUBLIC_SUPABASE_PUBLISHABLE_DEFAULT_KEY=b\n"
       "NEXT_PUBLIC_SUPABASE_ANON_KEY=c",
       "a"},
      {"NEXT_PUBLIC_SUPABASE_ANON_KEY=c\nNEXT_PUBLIC_SUPABASE_PUBLISHABLE_DEFAULT_KEY=b", "b"},
      {"SUPABASE_ANON_KEY=\nNEXT_PUBLIC_SUPABASE_ANON_KEY=c", "c"},
      {"SUPABASE_ANON_KEY=\"\"\nNEXT_PUBLIC_SUPABASE_ANON_KEY='c'", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(withDotEnv(c.text).anonKey, c.key);
  }
}

TEST_F(CloudFromEnv, URLFromFileWithoutQuotes) {
  EXPECT_EQ(withDotEnv("# cloud\r\nNEXT_PUBLIC_SUPABASE_URL = \"https://file.example\"\r\n"),
            (cloudSettings{"https://file.example", ""}));
}

}  // namespace
}  // namespace zorvin
