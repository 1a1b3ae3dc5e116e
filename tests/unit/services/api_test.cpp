#include "services/api.h"

#include <gtest/gtest.h>

#include <chrono>

#include "build_settings.h"
#include "db/pgenv.h"
#include "db/secret.h"
#include "support/env_guard.h"
#include "support/free_port.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::EnvGuard;
using testing::freeTCPPort;
using testing::TempTree;

constexpr size_t API_ENTRIES = 17;

class APICommand : public ::testing::Test {
 protected:
  void SetUp() override {
    setSealedSecret("feedface");
    env_.unset("ZORVIN_PG_PORT");
    env_.unset("ZORVIN_HUB_HOST");
    env_.unset("ZORVIN_CLOUD_API_URL");
    l_.data = "/srv/data";
    l_.backend = "/srv/app/backend";
    l_.pgBin = "/srv/pgsql/bin";
    l_.pgLib = "/srv/pgsql/lib";
  }
  void TearDown() override { setSealedSecret(""); }

  // The backend's own entries: those after pgEnv.
  std::vector<std::string> entries(const Command& command) {
    const EnvList& env = *command.env;
    EXPECT_EQ(env.size(), pgEnv(l_).size() + API_ENTRIES);
    EXPECT_EQ(EnvList(env.begin(), env.end() - API_ENTRIES), pgEnv(l_));
    return {env.end() - API_ENTRIES, env.end()};
  }

  EnvGuard env_;
  layout l_;
};

TEST_F(APICommand, SeventeenEntriesInOrder) {
  auto command = apiCommand(8210, 8080, 54322, "https://cloud.example", "anon-key", l_);
  EXPECT_EQ(entries(command),
            (std::vector<std::string>{
                "ZORVIN_MODE=hub",
                "SUPABASE_URL=http://127.0.0.1:8080",
                "ZORVIN_DB_DSN=postgresql://postgres:feedface@127.0.0.1:54322/zorvin",
                "ZORVIN_JWT_PRIVATE_KEY_FILE=/srv/data/jwt.pem",
                "ZORVIN_FILES_DIR=/srv/data/files",
                "ZORVIN_CLOUD_SUPABASE_URL=https://cloud.example",
                "ZORVIN_CLOUD_ANON_KEY=anon-key",
                std::string("ZORVIN_CLOUD_API_URL=") + cloudAPIBaseURL,
                "PYTHONPATH=/srv/app/backend/vendor",
                "PYTHONNOUSERSITE=1",
                "PYTHONDONTWRITEBYTECODE=1",
                "PYTHONUTF8=1",
                std::string("ZORVIN_APP_VERSION=") + hubVersion,
                "ZORVIN_HUB_HOST=",
                "ZORVIN_HUB_PORT=8080",
                "CORS_ORIGINS=http://127.0.0.1:8080,http://localhost:8080",
                "PORT=8210",
            }));
}

TEST_F(APICommand, EntriesFromTheHubsEnvironment) {
  env_.set("ZORVIN_HUB_HOST", "clinic.local");
  env_.set("ZORVIN_CLOUD_API_URL", "https://ops.example");
  auto values = entries(apiCommand(1, 2, 6000, "", "", l_));
  EXPECT_EQ(values[2], "ZORVIN_DB_DSN=postgresql://postgres:feedface@127.0.0.1:6000/zorvin");
  EXPECT_EQ(values[5], "ZORVIN_CLOUD_SUPABASE_URL=");
  EXPECT_EQ(values[6], "ZORVIN_CLOUD_ANON_KEY=");
  EXPECT_EQ(values[7], "ZORVIN_CLOUD_API_URL=https://ops.example");
  EXPECT_EQ(values[13], "ZORVIN_HUB_HOST=clinic.local");
}

TEST_F(APICommand, EmptyCloudURLFallsBackToTheBuildsOwn) {
  env_.set("ZORVIN_CLOUD_API_URL", "");
  auto values = entries(apiCommand(1, 2, 54322, "", "", l_));
  EXPECT_EQ(values[7], std::string("ZORVIN_CLOUD_API_URL=") + cloudAPIBaseURL);
}

TEST_F(APICommand, SecretIsPercentEncodedInTheDSN) {
  setSealedSecret("a b@c");
  EXPECT_EQ(entries(apiCommand(1, 2, 54322, "", "", l_))[2],
            "ZORVIN_DB_DSN=postgresql://postgres:a%20b%40c@127.0.0.1:54322/zorvin");
}

TEST_F(APICommand, ProgramArgumentsAndDirectory) {
  auto command = apiCommand(18210, 2, 54322, "", "", l_);
  EXPECT_EQ(command.program, "python3");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-m", "uvicorn", "app.main:app", "--host",
                                                    "127.0.0.1", "--port", "18210"}));
  EXPECT_EQ(command.dir, "/srv/app/backend");
  l_.python = "/srv/app/backend/.venv/bin/python";
  EXPECT_EQ(apiCommand(18210, 2, 54322, "", "", l_).program, "/srv/app/backend/.venv/bin/python");
}

TEST_F(APICommand, NoPythonFailsWithoutWaiting) {
  TempTree tree;
  env_.set("PATH", tree.dir("empty-bin"));
  l_.backend = tree.dir("backend");
  auto started = std::chrono::steady_clock::now();
  Status status = startAPI(freeTCPPort(), 2, 54322, "", "", l_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "python3: No such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - started, API_START_LIMIT / 2);
}

}  // namespace
}  // namespace zorvin
