// The hub's stop of every service: the children first, the cluster last, so
// that nothing still uses the database when pg_ctl stops it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/hub_parts.h"
#include "app/run_loop.h"
#include "core/children.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempTree;

// A layout whose pg_ctl appends its arguments to RECORD.
layout recordingLayout(const TempTree& tree, const std::string& record) {
  layout l;
  l.data = tree.dir("data");
  l.pgBin = tree.dir("pg/bin");
  l.pgLib = tree.path("pg/lib");
  l.pgctl = tree.file("pg/bin/pg_ctl", "#!/bin/sh\necho \"pg_ctl $*\" >> " + record + "\n", true);
  return l;
}

// A child that appends "interrupted" to RECORD when SIGINT reaches it.
Command interruptRecorder(const std::string& record, const std::string& ready) {
  return {.program = "/bin/sh",
          .args = {"-c", "trap 'echo interrupted >> " + record + "; exit 0' INT; : > " + ready +
                             "; while :; do sleep 0.05; done"}};
}

class StopServicesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& child : childrenSnapshot()) child->signal(SIGKILL);
    forgetChildren();
  }
  TempTree tree;
  std::string record = tree.path("record");
};

TEST_F(StopServicesTest, ChildrenAreToldToEndBeforeTheClusterStops) {
  layout l = recordingLayout(tree, record);
  ASSERT_TRUE(track(interruptRecorder(record, tree.path("ready"))));
  for (int i = 0; i < 500 && !std::filesystem::exists(tree.path("ready")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  hubRunParts().stopServices(l);
  EXPECT_EQ(readFile(record), "interrupted\npg_ctl -D " + l.data + "/pg stop -m fast -t 8\n");
}

TEST_F(StopServicesTest, WithoutChildrenTheClusterStillStops) {
  layout l = recordingLayout(tree, record);
  hubRunParts().stopServices(l);
  EXPECT_EQ(readFile(record), "pg_ctl -D " + l.data + "/pg stop -m fast -t 8\n");
}

}  // namespace
}  // namespace zorvin
