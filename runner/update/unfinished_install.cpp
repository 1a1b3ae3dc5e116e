/*
 * Settles an install record whose watch ended without an outcome. settleInstallRecord has factsOf
 * read the disk and take the hold, passes the facts to decideInstallRecord, which touches nothing
 * itself, and carries out the step it gets back. The record is dropped, handed to a new watcher
 * run by the previous version's program, or completed as a revert on a background thread. The hold
 * travels inside heldRecord, and who owns it decides whether another process may act on the
 * record.
 */
#include "update/unfinished_install.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "build_settings.h"
#include "update/bundle.h"
#include "update/relaunch.h"
#include "update/revert.h"
#include "update/version.h"

namespace zorvin {
namespace {

// Expects an unheld record that is still "watching" and a program that runs from the recorded
// bundle path. The new version is tested first, so reinstalling the same version counts as new.
recordDecision actOnOwnBundle(const installRecordFacts& facts) {
  if (facts.isNewVersion) {
    if (facts.previousProgramPresent) {
      return {recordStep::handBack,
              "the watch of this version ended before its outcome; the previous version's "
              "program watches it again"};
    }
    return {recordStep::drop, "the previous bundle is gone; nothing can watch this version"};
  }
  if (facts.isOldVersion) {
    // The list of reverted versions tells two cuts apart. After an update from 1.8 to 1.9, a
    // running 1.8 with 1.9 listed means the bundles were exchanged back; without it, the new
    // bundle was not put in place.
    if (facts.newVersionReverted) {
      return {recordStep::finishRevert,
              "the revert ended before its bookkeeping; this version finishes it"};
    }
    return {recordStep::drop, "the installation ended before the exchange; this version runs on"};
  }
  return {recordStep::drop, "this program is neither the installed version nor the previous one"};
}

struct heldRecord {
  std::string path;
  installRecord record;
  std::unique_ptr<installRecordHold> hold;
};

// The facts, with the record read and held (when nobody else holds it).
installRecordFacts factsOf(const std::string& dataDir, heldRecord* held) {
  installRecordFacts facts{.present = isFile(held->path)};
  if (!facts.present) return facts;
  auto hold = installRecordHold::tryTake(held->path, fileLock::whenMissing::fail);
  // Held means that the attempt worked but gave an empty pointer; an error in trying does not
  // count as held.
  facts.held = hold && !*hold;
  if (hold) held->hold = std::move(*hold);
  auto record = readInstallRecord(held->path);
  facts.readable = bool(record);
  // The facts below keep their defaults for an unreadable record, so the decision has to test
  // readable before it uses them.
  if (!record) return facts;
  held->record = *record;
  std::string running = appBundlePath();
  auto previousProgram = running.empty() ? Result<std::string>(makeError("no bundle"))
                                         : programIn(running, record->previous);
  facts.outcome = record->outcome;
  facts.bundlePresent = isDir(record->bundle);
  facts.runsFromBundle = !running.empty() && cleanPath(running) == cleanPath(record->bundle);
  facts.isNewVersion = sameVersion(hubVersion, record->version);
  facts.isOldVersion = sameVersion(hubVersion, record->fromVersion);
  facts.previousProgramPresent = previousProgram && isFile(*previousProgram);
  facts.newVersionReverted = wasReverted(dataDir, record->version);
  return facts;
}

void drop(const std::string& path) {
  // A record that is gone already counts as removed. The folder is synced afterwards so that a
  // power cut does not bring the record back.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logLine("update record: " + errnoText("remove", path, errno));
    return;
  }
  if (Status synced = syncDirectory(dirName(path)); !synced) {
    logLine("update record: " + synced.error().text);
  }
}

void handBack(heldRecord held) {
  auto program = programIn(appBundlePath(), held.record.previous);
  // The watcher takes the hold itself.
  held.hold.reset();
  // Started only after the release above: a watcher that found the record still held would exit at
  // once and leave the version unwatched.
  auto watcher = program ? startWatcher(*program, WATCH_AGAIN_COMMAND, held.path)
                         : Result<pid_t>(program.error());
  if (!watcher) {
    logLine("update record: the watcher: " + watcher.error().text);
    return;
  }
  // Waits for the watcher so that it does not remain as a zombie if it ends before this process;
  // detached, so that the start is not delayed.
  std::thread([pid = *watcher] { (void)waitProcess(pid); }).detach();
}

// Held throughout, so that a retried start leaves it to this thread.
void finishRevert(heldRecord held) {
  std::thread([held = std::move(held)] {
    // The outcome is written last. A cut before that leaves "watching", and the next start runs
    // these steps again; setting aside succeeds when the bundle was moved already.
    if (Status aside = setFailedAside(held.record); !aside) {
      logLine("update record: " + aside.error().text);
    }
    hubRelaunchWatch().report(dirName(held.path), held.record.version);
    if (Status marked = finishInstallRecord(held.path, REVERTED_OUTCOME); !marked) {
      logLine("update record: " + marked.error().text);
    }
  }).detach();
}

}  // namespace

recordDecision decideInstallRecord(const installRecordFacts& facts) {
  if (!facts.present) return {};
  if (!facts.readable) return {recordStep::drop, "torn or not an install record"};
  // A finished watch, a record without an outcome and a watch still under way elsewhere are left
  // alone.
  if (facts.outcome != WATCHING_OUTCOME || facts.held) return {};
  if (!facts.bundlePresent) return {recordStep::drop, "the installed bundle is gone"};
  if (!facts.runsFromBundle) return {};
  return actOnOwnBundle(facts);
}

void settleInstallRecord(const std::string& dataDir) {
  heldRecord held{.path = joinPath({dataDir, INSTALL_RECORD_NAME})};
  // Fills held as well as giving the facts, so the steps below act on the same record and hold
  // that the decision was based on.
  recordDecision decision = decideInstallRecord(factsOf(dataDir, &held));
  if (decision.step == recordStep::none) return;
  logLine("update record: " + held.path + ": " + decision.why);
  switch (decision.step) {
    case recordStep::drop:
      return drop(held.path);
    case recordStep::handBack:
      return handBack(std::move(held));
    case recordStep::finishRevert:
      return finishRevert(std::move(held));
    case recordStep::none:
      return;
  }
}

}  // namespace zorvin
