#include "update/install.h"

#include <gtest/gtest.h>

#include "core/process_state.h"
#include "desk_view.h"

namespace zorvin {
namespace {

using testing::deskMember;

// The paths of an installation that end before anything is downloaded; the
// network paths run against a feed server in the integration tests.
class ApplyUpdate : public ::testing::Test {
 protected:
  desk d{deskPhase::running, "ready", ""};
  int stops = 0;
  int relaunches = 0;
  installActions actions{
      .stopServices = [this] { ++stops; },
      .restartServices = [](const std::string&) {},
      .relaunch = [this](const std::string&, const std::string&) { ++relaunches; },
  };

  void TearDown() override {
    // Every way out gives the slot back.
    EXPECT_TRUE(updateSlot.offer());
    updateSlot.take();
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(relaunches, 0);
  }
};

TEST_F(ApplyUpdate, DoesNothingWhileAnotherInstallationHoldsTheSlot) {
  d.offer("2026.12", "http://127.0.0.1:9/Z.zip", "");
  ASSERT_TRUE(updateSlot.offer());
  applyUpdateWith(d, actions);
  EXPECT_EQ(deskMember(d, "update"), "available");
  EXPECT_EQ(deskMember(d, "detail"), "");
  updateSlot.take();
}

TEST_F(ApplyUpdate, DoesNothingWhenTheDeskRefuses) {
  applyUpdateWith(d, actions);
  EXPECT_EQ(deskMember(d, "update"), "");
  EXPECT_EQ(deskMember(d, "detail"), "");

  d.offer("2026.12", "http://127.0.0.1:9/Z.zip", "");
  ASSERT_TRUE(d.markUpdating());
  applyUpdateWith(d, actions);
  EXPECT_EQ(deskMember(d, "update"), "working");
}

TEST_F(ApplyUpdate, OutsideABundleEndsWithTheDownloadingSentence) {
  // A test program does not run from an application bundle.
  d.offer("2026.12", "http://127.0.0.1:9/Z.zip", "");
  applyUpdateWith(d, actions);
  EXPECT_EQ(deskMember(d, "update"), "available");
  EXPECT_EQ(deskMember(d, "phase"), "running");
  EXPECT_EQ(deskMember(d, "detail"), UPDATING_DETAIL);
}

}  // namespace
}  // namespace zorvin
