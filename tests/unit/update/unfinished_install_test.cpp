/*
 * Checks decideInstallRecord against a table that pairs facts about an install record with the
 * step expected from them. Two builders give full baseline facts, one for each version that may be
 * running, and with() alters a copy, so a row shows just the facts that set it apart. The facts
 * are plain values, and the test itself creates no bundle or record.
 */
#include "update/unfinished_install.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvin {
namespace {

// The new version at the running path, its previous bundle beside it, the
// watch under way and nobody holding the record.
installRecordFacts newVersionStarting() {
  return {.present = true,
          .readable = true,
          .outcome = "watching",
          .bundlePresent = true,
          .runsFromBundle = true,
          .isNewVersion = true,
          .previousProgramPresent = true};
}

// Only the running version differs from the baseline above, so the outcome stays "watching" and
// the previous program still counts as present. Left as it is, this expects drop; with
// newVersionReverted set it expects finishRevert.
installRecordFacts oldVersionStarting() {
  installRecordFacts facts = newVersionStarting();
  facts.isNewVersion = false;
  facts.isOldVersion = true;
  return facts;
}

struct row {
  const char* what;
  installRecordFacts facts;
  recordStep step;
};

// Takes the facts by value and returns the altered copy, so rows can't affect one another. The
// change must take its argument by reference, as the auto& lambdas do, or its edits would be lost.
template <typename Change>
installRecordFacts with(installRecordFacts facts, Change change) {
  change(facts);
  return facts;
}

TEST(DecideInstallRecord, FollowsTheTable) {
  const std::vector<row> rows = {
      {"no record", {}, recordStep::none},
      {"torn record", {.present = true}, recordStep::drop},
      {"watch under way", with(newVersionStarting(), [](auto& f) { f.held = true; }),
       recordStep::none},
      {"watch ended: running", with(newVersionStarting(), [](auto& f) { f.outcome = "running"; }),
       recordStep::none},
      {"watch ended: reverted",
       with(oldVersionStarting(), [](auto& f) { f.outcome = "reverted"; }), recordStep::none},
      {"an older version's record", with(newVersionStarting(), [](auto& f) { f.outcome = ""; }),
       recordStep::none},
      {"bundle gone", with(newVersionStarting(), [](auto& f) { f.bundlePresent = false; }),
       recordStep::drop},
      {"another bundle's program", with(newVersionStarting(), [](auto& f) { f.runsFromBundle = false; }),
       recordStep::none},
      {"new version, watch cut short", newVersionStarting(), recordStep::handBack},
      {"new version, revert listed but not done",
       with(newVersionStarting(), [](auto& f) { f.newVersionReverted = true; }),
       recordStep::handBack},
      {"new version, previous bundle gone",
       with(newVersionStarting(), [](auto& f) { f.previousProgramPresent = false; }),
       recordStep::drop},
      {"old version, revert cut short",
       with(oldVersionStarting(), [](auto& f) { f.newVersionReverted = true; }),
       recordStep::finishRevert},
      {"old version, revert cut short, failed bundle set aside already",
       with(oldVersionStarting(),
            [](auto& f) {
              // For the old version a missing previous program doesn't alter the step, whereas for
              // the new version it turns handBack into drop.
              f.newVersionReverted = true;
              f.previousProgramPresent = false;
            }),
       recordStep::finishRevert},
      {"old version, installation cut before the exchange", oldVersionStarting(),
       recordStep::drop},
      {"neither version", with(newVersionStarting(), [](auto& f) { f.isNewVersion = false; }),
       recordStep::drop},
  };
  // The checks are EXPECT, so a mismatch doesn't stop the later rows, and the label tells which
  // row failed.
  for (const row& r : rows) {
    recordDecision decision = decideInstallRecord(r.facts);
    EXPECT_EQ(decision.step, r.step) << r.what;
    // A reason must be given exactly when there is something to do: the torn record expects drop,
    // so an empty why fails, while a row expecting none fails if why has text.
    EXPECT_EQ(decision.why.empty(), r.step == recordStep::none) << r.what;
  }
}

}  // namespace
}  // namespace zorvin
