/*
 * Runs backups and restores one at a time and remembers how the last ones ended. backUpNow,
 * startBackup and startRestore first take the slot, then do their work through backUpHeld, on the
 * caller's thread or on a detached one. backUpHeld wraps takeAndVerify and records the outcome in
 * facts; restoreHeld checks the chosen backup, backs up the current state through backUpHeld and
 * only then restores. backupStatusDocument never takes the slot: it combines facts with a fresh
 * listing of the place, so it answers while work is running.
 */
#include "backup/keeper.h"

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "backup/place.h"
#include "backup/schedule.h"
#include "backup/take.h"
#include "base/log.h"
#include "core/settings.h"

namespace zorvin {
namespace {

constexpr const char* BUSY = "another backup or restore is running";
constexpr const char* BACKUP_FAILED_MESSAGE = "backup failed";
constexpr const char* RESTORE_REASON = "restore";

// One backup or restore at a time; the outcome of the last ones.
std::mutex slot;
// Guards facts and is held only for short reads and writes, never during a backup. Where both
// locks are needed, the slot is taken first.
std::mutex factsMutex;
struct keeperFacts {
  std::string working;  // "backup", "restore" or empty
  std::string lastBackupFailure;
  std::time_t lastBackupTime = 0;
  std::string lastRestore;  // the desk detail of the last restore
};
keeperFacts facts;

void setWorking(const std::string& what) {
  std::lock_guard lock(factsMutex);
  facts.working = what;
}

// A backup that cannot be taken returns before pruning, so no old one is deleted for it. Once one
// is taken, pruning runs even when verification failed, and that error is returned only
// afterwards. The caller must hold the slot.
Status takeAndVerify(const backupSite& site, const std::string& reason, const std::string& spared) {
  auto place = preparedBackupPlace(site.l.data);
  if (!place) return place.error();
  if (place->fellBack) {
    logLine("backup: " + place->wanted + " cannot be written; backing up to " + place->dir);
  }
  auto taken = takeBackup(site.l, {site.host, site.pgPort}, *place, reason);
  if (!taken) return taken.error();
  if (site.verifying) site.verifying();
  Status verified = verifyBackup(*taken, site.l);
  for (const std::string& name : pruneBackups(place->dir, spared)) logLine("backup: removed " + name);
  if (!verified) return wrap("verify " + taken->name, verified.error());
  logLine("backup: " + taken->dir + " verified");
  return success();
}

// takeAndVerify, its outcome kept and a failure reported; the slot held.
// What runs afterwards is shown as working from the same moment.
// A restore's backup spares the backup being restored.
Status backUpHeld(const backupSite& site, const std::string& reason,
                  const backupEventSink& report, const std::string& next = "",
                  const std::string& spared = "") {
  setWorking("backup");
  Status done = takeAndVerify(site, reason, spared);
  {
    std::lock_guard lock(factsMutex);
    // Set on failure as well, so a restore whose backup failed still shows "restore" until
    // startRestore's thread clears it.
    facts.working = next;
    facts.lastBackupTime = std::time(nullptr);
    facts.lastBackupFailure = done ? "" : done.error().text;
  }
  if (!done) {
    logLine("backup: " + done.error().text);
    if (report) report(BACKUP_FAILED_EVENT, BACKUP_FAILED_MESSAGE, done.error().text);
  }
  return done;
}

// The name is only compared with those listed, never used to build a path, so a folder without a
// readable manifest is not found either.
std::optional<backupEntry> findBackup(const std::string& placeDir, const std::string& name) {
  if (!isBackupName(name)) return std::nullopt;
  for (backupEntry& entry : listBackups(placeDir)) {
    if (entry.name == name) return std::move(entry);
  }
  return std::nullopt;
}

// In the computer's time zone, for people to read; the folder names use UTC and can show another
// hour.
std::string localTimeText(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

const char* stateName(backupState state) {
  switch (state) {
    case backupState::verified:
      return "verified";
    case backupState::failed:
      return "failed";
    case backupState::unverified:
      return "unverified";
  }
  return "";
}

// The restore on its task, the slot held: the outcome's desk detail.
std::string restoreHeld(const backupSite& site, const backupEntry& chosen,
                        const runningRestore& running) {
  // Checked before anything else changes: a damaged backup is marked failed, which the status list
  // then shows, and no backup of the current state is taken for it.
  if (Status intact = checkParts(chosen); !intact) {
    (void)markVerification(chosen.dir, false, intact.error().text);
    logLine("restore: " + chosen.name + ": " + intact.error().text);
    return std::string(BACKUP_DAMAGED_DETAIL);
  }
  // A backup of the current state that was written but failed verification also ends the restore
  // here. Passing chosen.name keeps this backup's pruning from deleting the one about to be
  // restored.
  if (Status current = backUpHeld(site, RESTORE_REASON, running.report, "restore", chosen.name); !current) {
    return std::string(RESTORE_NOT_STARTED_DETAIL);
  }
  Status restored = restoreBackup(chosen, site.l, running.hooks);
  if (restored) {
    logLine("restore: " + chosen.name + " is in place");
    return std::string(RESTORED_DETAIL);
  }
  logLine("restore: " + chosen.name + ": " + restored.error().text);
  if (running.report) running.report("restore_failed", "restore failed", restored.error().text);
  return std::string(RESTORE_FAILED_DETAIL) + " (" + restored.error().text + ")";
}

}  // namespace

Status backUpNow(const backupSite& site, const std::string& reason, const backupEventSink& report,
                 bool waitForSlot) {
  // Deferred so that the same lock can either wait or try once. The busy refusal returns before
  // backUpHeld, so it is neither recorded in facts nor sent to the report.
  std::unique_lock held(slot, std::defer_lock);
  if (waitForSlot) {
    held.lock();
  } else if (!held.try_lock()) {
    return makeError(BUSY);
  }
  return backUpHeld(site, reason, report);
}

bool startBackup(const backupSite& site, const std::string& reason, const backupEventSink& report) {
  std::unique_lock held(slot, std::try_to_lock);
  if (!held) return false;
  // Set before the thread exists, so a status asked for right after the return already shows the
  // backup. True means started, not succeeded; the outcome reaches facts and the report.
  setWorking("backup");
  std::thread([site, reason, report, held = std::move(held)] {
    (void)backUpHeld(site, reason, report);
  }).detach();
  return true;
}

restoreStart startRestore(const backupSite& site, const std::string& name, desk& d,
                          runningRestore running) {
  std::unique_lock held(slot, std::try_to_lock);
  if (!held) return restoreStart::busy;
  auto place = preparedBackupPlace(site.l.data);
  std::optional<backupEntry> chosen;
  if (place) chosen = findBackup(place->dir, name);
  // Also the answer when no backup place could be prepared. Up to here neither the desk nor facts
  // have changed.
  if (!chosen) return restoreStart::unknown;
  d.set(deskPhase::starting, std::string(RESTORING_DETAIL));
  {
    std::lock_guard lock(factsMutex);
    facts.working = "restore";
    facts.lastRestore.clear();
  }
  std::thread([site, chosen = std::move(*chosen), running = std::move(running),
               held = std::move(held)] {
    // Refusals come back as a detail just like success does, so the steps below run for each
    // outcome. The detail is in facts before the services return, and restartServices is called
    // without a check, so it must be set.
    std::string detail = restoreHeld(site, chosen, running);
    {
      std::lock_guard lock(factsMutex);
      facts.working.clear();
      facts.lastRestore = detail;
    }
    running.restartServices(detail);
  }).detach();
  return restoreStart::started;
}

std::string backupStatusDocument(const backupSite& site, bool thisComputer) {
  backupPlace place = chooseBackupPlace(site.l.data, textSetting("ZORVIN_BACKUP_DIR"));
  std::vector<backupEntry> backups = listBackups(place.dir);
  nlohmann::json doc = {{"place", place.dir}, {"wanted", place.wanted}, {"fell_back", place.fellBack}};
  std::optional<std::time_t> newest;
  doc["newest_verified"] = nullptr;
  // The list is newest first, so the first verified entry is the newest one. If last night's
  // backup failed and the one before was verified, the earlier one is shown and its age decides
  // whether backups are overdue.
  for (const backupEntry& entry : backups) {
    if (entry.state != backupState::verified) continue;
    newest = entry.manifest.taken;
    doc["newest_verified"] = {{"name", entry.name},
                              {"time", entry.manifest.taken},
                              {"local_time", localTimeText(entry.manifest.taken)},
                              {"place", place.dir}};
    break;
  }
  doc["overdue"] = backupOverdue(std::time(nullptr), newest);
  {
    std::lock_guard lock(factsMutex);
    doc["working"] = facts.working;
    doc["last_failure"] = facts.lastBackupFailure;
    doc["last_restore"] = facts.lastRestore;
  }
  if (thisComputer) {
    nlohmann::json list = nlohmann::json::array();
    for (const backupEntry& entry : backups) {
      list.push_back({{"name", entry.name},
                      {"time", entry.manifest.taken},
                      {"local_time", localTimeText(entry.manifest.taken)},
                      {"reason", entry.manifest.reason},
                      {"state", stateName(entry.state)},
                      {"failure", entry.failure},
                      {"bytes", entry.bytes}});
    }
    doc["backups"] = list;
  }
  return doc.dump() + "\n";
}

}  // namespace zorvin
