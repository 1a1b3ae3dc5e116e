/*
 * Drives watchUpdatesWith with a plan whose waits, feed answers and install step are lambdas, so a
 * run needs no real delay or feed. Waiting, looking and installing append to one shared event
 * list, which lets a test compare the exact order of the calls. The scripted answers, bundle, key
 * and reverted version must be set before watch() is called.
 */
#include "update/watcher.h"

#include <gtest/gtest.h>

#include "desk_view.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;
using testing::deskMember;

// Runs the watcher with recorded waits and scripted feed answers.
class WatchUpdates : public ::testing::Test {
 protected:
  desk d{deskPhase::running, "ready", ""};
  std::vector<std::string> events;
  std::vector<updateOffer> answers;
  std::string bundle = "/Applications/Zorvin.app";
  std::string key = "a key";
  std::string reverted;

  void watch(int checks) {
    // The look lambda holds this by reference, so the plan must not be used after this function
    // returns.
    size_t asked = 0;
    watchPlan plan = hubWatchPlan(runningHub{});
    plan.wait = [this](std::chrono::milliseconds delay) {
      // Whole seconds only: 20000 ms is recorded as "wait 20s", and a part of a second would be
      // dropped.
      events.push_back("wait " + std::to_string(delay.count() / 1000) + "s");
    };
    plan.bundle = [this] { return bundle; };
    plan.key = [this] { return key; };
    plan.reverted = [this](const std::string& version) { return version == reverted; };
    plan.look = [this, &asked] {
      events.push_back("look");
      // Once the scripted answers run out, each further look gets an empty offer, so a test may
      // run more checks than it scripts.
      return asked < answers.size() ? answers[asked++] : updateOffer{};
    };
    plan.install = [this](desk& installing) {
      // Reads the desk at the moment of installing, so the event also shows that the version, URL
      // and signature were stored there beforehand.
      events.push_back("install " + deskMember(installing, "update") + " " +
                       deskMember(installing, "remote") + " " + installing.pendingURL() + " " +
                       installing.pendingSignature());
    };
    plan.checks = checks;
    watchUpdatesWith(d, plan);
  }
};

TEST_F(WatchUpdates, OffersThenInstallsOnTheSameTask) {
  answers = {{}, {"2026.12", "http://feed.test/Z.zip", "c2ln"}, {}};
  watch(3);
  const std::vector<std::string> want = {
      "wait 20s",  "look",     "wait 120s",
      "look",      "wait 20s", "install available 2026.12 http://feed.test/Z.zip c2ln",
      "wait 120s", "look",     "wait 120s",
  };
  EXPECT_EQ(events, want);
  // The install lambda only records its call, so the desk still shows the offer afterwards.
  EXPECT_EQ(deskMember(d, "update"), "available");
}

TEST_F(WatchUpdates, AnOfferNeedsBothVersionAndURL) {
  // The first answer lacks a URL and the second a version, so neither leads to the 20s wait that
  // comes before an install.
  answers = {{"2026.12", "", ""}, {"", "http://feed.test/Z.zip", ""}};
  watch(2);
  EXPECT_EQ(events,
            (std::vector<std::string>{"wait 20s", "look", "wait 120s", "look", "wait 120s"}));
  EXPECT_EQ(deskMember(d, "update"), "");
}

TEST_F(WatchUpdates, OutsideABundleNeverAsks) {
  bundle = "";
  answers = {{"2026.12", "http://feed.test/Z.zip", ""}};
  watch(3);
  // Not even the first wait is recorded, so the bundle check comes before it.
  EXPECT_TRUE(events.empty());
}

TEST_F(WatchUpdates, NeverOffersAVersionThatWasReverted) {
  reverted = "2026.12";
  answers = {{"2026.12", "http://feed.test/Z.zip", "c2ln"},
             {"2026.12.1", "http://feed.test/N.zip", "bmV3"}};
  // The scripted check compares whole strings, so 2026.12 is passed over while 2026.12.1 is still
  // installed.
  watch(2);
  const std::vector<std::string> want = {
      "wait 20s",  "look",     "wait 120s",
      "look",      "wait 20s", "install available 2026.12.1 http://feed.test/N.zip bmV3",
      "wait 120s",
  };
  EXPECT_EQ(events, want);
}

TEST_F(WatchUpdates, WithoutAnUpdateKeyNeverAsksAndSaysSoOnce) {
  key = "";
  answers = {{"2026.12", "http://feed.test/Z.zip", "c2ln"}};
  ::testing::internal::CaptureStderr();
  watch(3);
  // The whole output is compared, so a second copy of the message would fail.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "updates are off: this build has no update key\n");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(deskMember(d, "update"), "");
}

TEST(HubWatchPlan, WaitsTwentySecondsThenEveryTwoMinutes) {
  watchPlan plan = hubWatchPlan(runningHub{});
  EXPECT_EQ(plan.firstCheckDelay, 20s);
  EXPECT_EQ(plan.checkInterval, 120s);
  EXPECT_EQ(plan.installDelay, 20s);
  // The hub's plan sets no number of checks; watch() above sets one so that its runs end.
  EXPECT_FALSE(plan.checks);
}

}  // namespace
}  // namespace zorvin
