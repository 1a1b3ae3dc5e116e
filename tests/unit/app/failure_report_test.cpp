/*
 * Checks the event that a failed start leaves in the data directory and sends to the cloud
 * address. The fixture points that address at a loopback server built with status 500, and
 * keptEvent compares the line in pending-ops.jsonl with the one request the server saw. The tests
 * then examine the event's detail.
 */
#include "app/failure_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "support/env_guard.h"
#include "support/loopback_http.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using zorvin::testing::LoopbackHTTP;
using zorvin::testing::readFile;
using zorvin::testing::TempTree;

const std::string failureText = "تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.";

class ReportFailureTest : public ::testing::Test {
 protected:
  zorvin::testing::EnvGuard env;

  void SetUp() override {
    hubLayout_.data = tree_.dir("data");
    env.set("ZORVIN_CLOUD_API_URL", server_.url() + "/");
  }

  // The one kept event, after checking that it is the one the server saw.
  nlohmann::json keptEvent() {
    std::string pending = readFile(tree_.path("data/pending-ops.jsonl"));
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    // The check for an empty list keeps requests[0] from being read when the count above was
    // already wrong.
    EXPECT_TRUE(requests.empty() || pending == requests[0].body + "\n") << pending;
    return nlohmann::json::parse(pending, nullptr, false);
  }

  TempTree tree_;
  LoopbackHTTP server_{500};
  layout hubLayout_;
};

TEST_F(ReportFailureTest, DetailHoldsTheErrorAndTheLogTails) {
  std::string postgresLog;
  for (int i = 1; i <= 100; ++i) postgresLog += "FATAL " + std::to_string(i) + "\n";
  tree_.file("data/postgres.log", postgresLog);
  tree_.file("data/launch.log", "starting\nDB_PASSWORD=hunter2\ndsn postgres://u:pw@h/db\n");

  reportFailure(failureText, makeError("postgres: exit status 1"), hubLayout_);

  // A log ending in a newline gives its last 79 lines and that newline.
  std::string postgresTail;
  for (int i = 22; i <= 100; ++i) postgresTail += "FATAL " + std::to_string(i) + "\n";
  nlohmann::json event = keptEvent();
  EXPECT_EQ(event["event"], "startup_failed");
  EXPECT_EQ(event["message"], failureText);
  EXPECT_EQ(event["app_version"], hubVersion);
  // The DB_PASSWORD line is dropped whole, while the database address keeps its line and loses
  // only the password.
  EXPECT_EQ(event["detail"], "postgres: exit status 1\n\n--- postgres.log ---\n" + postgresTail +
                                 "\n\n--- launch.log ---\nstarting\ndsn postgres://u:***@h/db\n");
}

TEST_F(ReportFailureTest, WithoutErrorOrLogsTheFailureTextAndSeparatorsRemain) {
  reportFailure(failureText, std::nullopt, hubLayout_);

  EXPECT_EQ(keptEvent()["detail"],
            failureText + "\n\n--- postgres.log ---\n\n\n--- launch.log ---\n");
}

}  // namespace
}  // namespace zorvin
