/*
 * Puts a desk through its changes and reads the outcome from the JSON that status() returns, so
 * the checks cover what a reader of the status sees. Two strands meet in that object: the phase
 * with its step, detail, advice and failure count, and the update, which goes from offer through
 * markUpdating to finishUpdate or endUpdate. Both write the same detail text, and many cases here
 * settle which of them wins.
 */
#include "core/desk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "frontdoor/network.h"
#include "support/env_guard.h"

namespace zorvin {
namespace {

constexpr const char* OPENING = "جاري تشغيل Zorvin على هذا الجهاز";

// Handed to the desk as a function, not as a finished string, so the desk can work out the address
// whenever a status is asked for.
std::string hubAddress() {
  return lanURL(readPorts().hub);
}

desk newDesk() {
  return desk(deskPhase::starting, "device", OPENING, hubAddress);
}

// Malformed JSON makes parse throw, which fails the calling test.
nlohmann::json statusOf(const desk& d) {
  return nlohmann::json::parse(d.status());
}

TEST(Desk, PhaseStepAndDetailAfterEachChange) {
  struct Case {
    const char* what;
    // Applied to a fresh desk for each row, so no row depends on the one before it.
    std::function<void(desk&)> change;
    const char* phase;
    const char* step;
    const char* detail;
  } cases[] = {
      {"running clears the detail and moves to ready",
       [](desk& d) {
         d.setStep("data", "نجهّز بيانات العيادة");
         d.set(deskPhase::running, "");
       },
       "running", "ready", ""},
      {"an error without a detail keeps the step and its detail",
       [](desk& d) {
         // An empty detail means different things by phase: with running it clears the text, with
         // error it keeps what the last step said, so the reader still sees what was under way.
         d.setStep("service", "نشغّل الخدمة");
         d.set(deskPhase::error, "");
       },
       "error", "service", "نشغّل الخدمة"},
      {"an error's own detail",
       [](desk& d) {
         d.setStep("service", "نشغّل الخدمة");
         d.set(deskPhase::error, "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.");
       },
       "error", "service", "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة."},
      {"a step starts again and clears the detail",
       [](desk& d) {
         d.set(deskPhase::error, "failed");
         d.setStep("device", "");
       },
       "starting", "device", ""},
  };
  for (const auto& c : cases) {
    desk d = newDesk();
    c.change(d);
    auto status = statusOf(d);
    EXPECT_EQ(status["phase"], c.phase) << c.what;
    EXPECT_EQ(status["step"], c.step) << c.what;
    EXPECT_EQ(status["detail"], c.detail) << c.what;
  }
}

TEST(Desk, EachFailureIsCountedWithItsStepAdviceAndReport) {
  desk d = newDesk();
  const deskAdvice full{"قرص هذا الكمبيوتر ممتلئ.", "DISK-FULL"};
  struct failureCase {
    std::string step;
    // Three outcomes: true is published as "sent", false as "pending", and nullopt, when there is
    // no report, as an empty string.
    std::optional<bool> sent;
    std::string wantStep, wantReport;
    int wantFailures;
  };
  d.setStep("database", "نشغّل قاعدة البيانات داخل Zorvin");
  for (const auto& c : std::vector<failureCase>{
           {"", true, "database", "sent", 1},
           // The same failure again right after a retry is a new one.
           {"", false, "database", "pending", 2},
           // A service given up on while running names its own step.
           {"clinic", std::nullopt, "clinic", "", 3},
       }) {
    // An empty step keeps the current one, so the first two rows stay at "database", while
    // "clinic" replaces it.
    d.fail(c.step, "تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.", full, c.sent);
    auto status = statusOf(d);
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["step"], c.wantStep);
    EXPECT_EQ(status["advice"], full.text);
    EXPECT_EQ(status["reference"], "DISK-FULL");
    EXPECT_EQ(status["report"], c.wantReport);
    EXPECT_EQ(status["failures"], c.wantFailures);
    // Plays the retry between two failures; the count has to survive it.
    d.setStep("database", "");
  }
  // A new attempt clears the advice and the report, not the count.
  d.fail("", "", full, true);
  d.setStep("device", "");
  auto status = statusOf(d);
  EXPECT_EQ(status["detail"], "");
  EXPECT_EQ(status["advice"], "");
  EXPECT_EQ(status["reference"], "");
  EXPECT_EQ(status["report"], "");
  // Three failures from the loop and the one just above.
  EXPECT_EQ(status["failures"], 4);
}

TEST(Desk, TroubleWhileRunningShowsUntilItEnds) {
  desk d = newDesk();
  d.set(deskPhase::running, "");
  // The phase stays running and the step stays "ready"; the second argument is published only as
  // the trouble.
  d.setRunningDetail("نعيد تشغيل قاعدة البيانات…", "database");
  auto status = statusOf(d);
  EXPECT_EQ(status["phase"], "running");
  EXPECT_EQ(status["step"], "ready");
  EXPECT_EQ(status["trouble"], "database");
  EXPECT_EQ(status["detail"], "نعيد تشغيل قاعدة البيانات…");
  // Two empty strings mark the end of the trouble.
  d.setRunningDetail("", "");
  EXPECT_EQ(statusOf(d)["trouble"], "");
  EXPECT_EQ(statusOf(d)["detail"], "");
  // A give-up ends the trouble: the phase says it now.
  d.setRunningDetail("نعيد تشغيل خدمة العيادة…", "service");
  d.fail("service", "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.", {}, std::nullopt);
  EXPECT_EQ(statusOf(d)["trouble"], "");
}

TEST(Desk, AdviceGoesWithTheDetail) {
  desk d = newDesk();
  d.set(deskPhase::starting, "نرقّي قاعدة البيانات.", {"لا تطفئ الكمبيوتر.", "UPGRADE"});
  EXPECT_EQ(statusOf(d)["advice"], "لا تطفئ الكمبيوتر.");
  // An empty detail keeps the detail, and its advice with it.
  d.set(deskPhase::starting, "");
  // Advice and reference belong to the detail they came with: the empty detail above changed
  // neither, while the new text below arrives without advice and so removes the old one.
  EXPECT_EQ(statusOf(d)["reference"], "UPGRADE");
  d.set(deskPhase::starting, "نكمل الترقية.");
  EXPECT_EQ(statusOf(d)["advice"], "");
}

TEST(Desk, OfferWhileWorkingReplacesTheOfferButStaysWorking) {
  desk d = newDesk();
  d.offer("2026.12.1.1", "https://feed.invalid/a.zip", "c2ln");
  EXPECT_EQ(statusOf(d)["update"], "available");
  ASSERT_TRUE(d.markUpdating());
  // An offer that arrives during an installation replaces version, URL and signature together, so
  // the three stay a matching set. The state remains "working", or a second installation could be
  // started beside the first.
  d.offer("2026.12.2.1", "https://feed.invalid/b.zip", "c2ln2");
  auto status = statusOf(d);
  EXPECT_EQ(status["update"], "working");
  EXPECT_EQ(status["remote"], "2026.12.2.1");
  EXPECT_EQ(d.pendingURL(), "https://feed.invalid/b.zip");
  EXPECT_EQ(d.pendingSignature(), "c2ln2");
}

TEST(Desk, MarkUpdatingIsATestAndSet) {
  desk d = newDesk();
  // Nothing has been offered yet, so the call is refused and the detail is left untouched.
  EXPECT_FALSE(d.markUpdating());
  EXPECT_EQ(statusOf(d)["detail"], OPENING);
  d.offer("2026.12.1.1", "https://feed.invalid/a.zip", "c2ln");
  EXPECT_TRUE(d.markUpdating());
  // Refused because the first call already claimed the update; of two requests for the same offer
  // only one may start the installation.
  EXPECT_FALSE(d.markUpdating());
  auto status = statusOf(d);
  EXPECT_EQ(status["update"], "working");
  EXPECT_EQ(status["detail"], UPDATING_DETAIL);
  EXPECT_EQ(status["phase"], "starting");
}

TEST(Desk, FinishUpdateKeepsTheOfferAndRuns) {
  desk d = newDesk();
  d.offer("2026.12.1.1", "https://feed.invalid/a.zip", "c2ln");
  ASSERT_TRUE(d.markUpdating());
  // An empty message leaves the detail as markUpdating set it, while the phase still moves from
  // starting to running.
  d.finishUpdate("");
  auto status = statusOf(d);
  EXPECT_EQ(status["update"], "available");
  EXPECT_EQ(status["phase"], "running");
  EXPECT_EQ(status["detail"], UPDATING_DETAIL);
  d.finishUpdate("تعذّر تجهيز التحديث.");
  EXPECT_EQ(statusOf(d)["detail"], "تعذّر تجهيز التحديث.");
  // The offer outlives the failed attempt, so it can be installed later without being announced
  // again.
  EXPECT_EQ(d.pendingURL(), "https://feed.invalid/a.zip");
}

TEST(Desk, TheSupervisionsDetailLeavesAnInstallationsAloneAndEndUpdateKeepsThePhase) {
  desk d = newDesk();
  // Called on a desk that is still starting, this also moves the phase to running and the step to
  // "ready".
  d.setRunningDetail("نعيد تشغيل خدمة العيادة…");
  auto status = statusOf(d);
  EXPECT_EQ(status["phase"], "running");
  EXPECT_EQ(status["step"], "ready");
  EXPECT_EQ(status["detail"], "نعيد تشغيل خدمة العيادة…");
  d.offer("2026.12.1.1", "https://feed.invalid/a.zip", "c2ln");
  ASSERT_TRUE(d.markUpdating());
  // While an installation is under way neither a new text nor an empty one may replace its detail.
  for (const char* detail : {"نعيد تشغيل خدمة العيادة…", ""}) {
    d.setRunningDetail(detail);
    EXPECT_EQ(statusOf(d)["detail"], UPDATING_DETAIL) << detail;
  }
  // The services did not come back after a failed exchange: the run loop
  // shows the failure, and the installation is over.
  d.set(deskPhase::error, "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.");
  // Unlike finishUpdate, which sets the phase to running, endUpdate only takes the update back to
  // "available"; otherwise the error just set would vanish.
  d.endUpdate();
  status = statusOf(d);
  EXPECT_EQ(status["update"], "available");
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["detail"], "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.");
  EXPECT_TRUE(d.markUpdating()) << "a later installation is accepted";
}

TEST(Desk, FinishUpdateWithNothingOfferedClearsTheState) {
  desk d = newDesk();
  // With no offer to return to, the update state ends empty instead of "available".
  d.finishUpdate("");
  EXPECT_EQ(statusOf(d)["update"], "");
}

// A standing note never hides what the desk has to tell now.
TEST(Desk, NoteShowsOnlyWhileRunningWithNothingElseToTell) {
  desk d = newDesk();
  d.setNote("note");
  EXPECT_EQ(statusOf(d)["detail"], OPENING) << "starting";
  d.set(deskPhase::running, "");
  EXPECT_EQ(statusOf(d)["detail"], "note");
  // A detail of its own outranks the note, and so does an error; the note returns once the desk is
  // running with an empty detail.
  d.set(deskPhase::running, "restarting");
  EXPECT_EQ(statusOf(d)["detail"], "restarting");
  d.set(deskPhase::error, "failed");
  EXPECT_EQ(statusOf(d)["detail"], "failed");
  d.set(deskPhase::running, "");
  d.setNote("");
  EXPECT_EQ(statusOf(d)["detail"], "");
}

TEST(DeskStatus, IsCompactSortedAndEscaped) {
  testing::EnvGuard env;
  env.set("ZORVIN_HUB_PORT", "9123");
  desk d(deskPhase::running, "ready", "a <b> & c \u2028 d \u2029 ع", hubAddress);
  std::string expected = std::string("{\"address\":\"") + lanURL(9123) +
                         "\",\"advice\":\"\",\"detail\":\"a \\u003cb\\u003e \\u0026 c \\u2028 d "
                         "\\u2029 ع\",\"failures\":0,\"phase\":\"running\",\"reference\":\"\","
                         "\"remote\":\"\",\"report\":\"\",\"step\":\"ready\",\"trouble\":\"\","
                         "\"update\":\"\",\"version\":\"2026.11.30.1\"}\n";
  EXPECT_EQ(d.status(), expected);
}

TEST(DeskStatus, NeverPublishesTheArchiveURLOrSignature) {
  desk d = newDesk();
  d.offer("2026.12.1.1", "https://feed.invalid/a.zip", "c2lnbmF0dXJl");
  std::string status = d.status();
  // Searches the raw text and not single keys, so that either value is found under whatever name
  // it might appear.
  EXPECT_EQ(status.find("feed.invalid"), std::string::npos);
  EXPECT_EQ(status.find("c2lnbmF0dXJl"), std::string::npos);
}

TEST(DeskStatus, AddressPortIsReadAtEachRequest) {
  struct portCase {
    const char* variable;
    int port;
  };
  // Anything that is not wholly a port number falls back to 8080: empty, letters, a space on
  // either side, a negative number, or 70000, which exceeds 65535. A leading plus sign is
  // accepted, so "+9001" gives 9001.
  for (auto [variable, port] :
       {portCase{nullptr, 8080}, portCase{"", 8080}, portCase{"abc", 8080}, portCase{" 9000", 8080},
        portCase{"9000 ", 8080}, portCase{"+9001", 9001}, portCase{"-5", 8080},
        portCase{"70000", 8080}, portCase{"9002", 9002}}) {
    testing::EnvGuard env;
    if (variable) {
      env.set("ZORVIN_HUB_PORT", variable);
    } else {
      env.unset("ZORVIN_HUB_PORT");
    }
    desk d = newDesk();
    EXPECT_EQ(statusOf(d)["address"], lanURL(port)) << (variable ? variable : "(unset)");
  }
}

}  // namespace
}  // namespace zorvin
