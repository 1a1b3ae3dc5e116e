// The install record a start finds: a watch that a kill or a power cut ended
// before it marked the record is taken up again or finished, so that the
// health gate and the revert still happen. The new version never decides a
// revert: it hands the watch back to the previous bundle's program.
#pragma once

#include <string>

namespace zorvin {

// What a start does with the install record.
enum class recordStep {
  none,          // nothing to do: no record, a finished watch, or one under way
  drop,          // the record is removed, with the reason logged
  handBack,      // the previous bundle's program watches the new version again
  finishRevert,  // the failed bundle set aside, the event sent, the record marked
};

// What a start knows about the record and itself.
struct installRecordFacts {
  bool present = false;
  bool readable = false;  // it reads as an install record
  std::string outcome;    // "watching" while the watch is under way
  bool held = false;      // a watcher holds it
  bool bundlePresent = false;
  bool runsFromBundle = false;  // this program runs from the record's bundle
  bool isNewVersion = false;    // this program's version is the record's "version"
  bool isOldVersion = false;    // ... its "from_version"
  bool previousProgramPresent = false;  // this program's counterpart in the previous bundle
  bool newVersionReverted = false;      // a revert listed the record's version
};

struct recordDecision {
  recordStep step = recordStep::none;
  std::string why;  // what the log says; empty for none
};

// The rule, as a table: a record held, finished, or written by a version
// whose watcher never marks records is left alone; a torn one, one whose
// bundle is gone, or one that this program cannot act on is dropped; the new
// version with its previous bundle there hands the watch back; the old
// version finishes a revert that the list of reverted versions shows under
// way, and drops a record of an installation that never reached the exchange.
recordDecision decideInstallRecord(const installRecordFacts& facts);

// Looks at "update-install.json" in the data directory and acts on it as
// decideInstallRecord says, logging "update record: ..."; the revert's
// bookkeeping and the event run on a thread of their own, so that the start
// does not wait for the vendor's answer. Best effort: nothing here stops a
// start.
void settleInstallRecord(const std::string& dataDir);

}  // namespace zorvin
