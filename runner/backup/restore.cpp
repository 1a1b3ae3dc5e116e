/*
 * Replaces the clinic's folders with ones rebuilt from a backup, in steps that a later start can
 * pick up. restoreBackup builds in restore.new, moves the current folders to restore.old and the
 * new ones in, and drops both sides once the database has started. Before each stage it writes the
 * step to restore.json, and settleRestore reads that to go forward, go back or just clean up. The
 * record must therefore be written before the work it names and removed after the side folders.
 */
#include "backup/restore.h"

#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>

#include "backup/rebuild.h"
#include "backup/space.h"
#include "backup/take.h"
#include "backup/tree_copy.h"
#include "base/durable_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"

namespace zorvin {
namespace {

constexpr mode_t FOLDER_MODE = 0700;
// What a restore exchanges, in the data directory.
constexpr std::array<const char*, 5> EXCHANGED = {REBUILT_CLUSTER, FILES_PART, "jwt.pem",
                                                  "jwt.pub.pem", "jwt.pub.jwk"};
// The sealing's record of the verifiers the roles hold: the rebuilt roles
// hold none yet, so the record must not tell the next start they do.
constexpr const char* VERIFIER_RECORD = "db.key.verifiers";

// `exchanging` is finished by the next start and `puttingBack` is carried on; `building` and
// `exchanged` only need the side folders dropped.
enum class restoreStep { building, exchanging, exchanged, puttingBack };

// These texts are what the record on the disk holds and what settleRestore compares with, so a
// changed text would no longer match a record already written.
constexpr const char* stepName(restoreStep step) {
  switch (step) {
    case restoreStep::building:
      return "building";
    case restoreStep::exchanging:
      return "exchanging";
    case restoreStep::exchanged:
      return "exchanged";
    case restoreStep::puttingBack:
      return "putting back";
  }
  return "";
}

std::string inData(const layout& l, std::string_view name) {
  return joinPath({l.data, name});
}

Status recordStep(const layout& l, restoreStep step, const std::string& backup) {
  nlohmann::json record = {{"step", stepName(step)}, {"backup", backup}};
  return writeFileDurably(inData(l, RESTORE_RECORD), record.dump() + "\n", 0600);
}

Status clearRecord(const layout& l) {
  // A record that is already gone counts as removed, so this can run with no restore pending.
  if (::unlink(inData(l, RESTORE_RECORD).c_str()) != 0 && errno != ENOENT) {
    return makeError(errnoText("remove", inData(l, RESTORE_RECORD), errno));
  }
  return syncDirectory(l.data);
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Moves each rebuilt folder in; the current one goes aside first. Each
// rename is durable, and one already done is not done again, so the next
// start can run it again after a cut.
Status exchangeForward(const layout& l) {
  std::string fresh = inData(l, RESTORE_NEW);
  std::string old = inData(l, RESTORE_OLD);
  if (Status made = makeDirs(old, FOLDER_MODE); !made) return made;
  // A cut between the two renames leaves no current folder but an incoming one, so a second run
  // does just the second rename. A cut after both leaves nothing incoming, and the name is
  // skipped. A name the backup did not bring is skipped too, and the current one stays.
  for (const char* name : EXCHANGED) {
    std::string incoming = joinPath({fresh, name});
    if (!exists(incoming)) continue;
    std::string current = inData(l, name);
    if (exists(current)) {
      if (Status moved = renameDurably(current, joinPath({old, name})); !moved) return moved;
    }
    if (Status moved = renameDurably(incoming, current); !moved) return moved;
  }
  ::unlink(inData(l, VERIFIER_RECORD).c_str());
  return syncDirectory(l.data);
}

// The reverse: each folder kept aside goes back, the restored one out of the way.
Status putBack(const layout& l) {
  std::string fresh = inData(l, RESTORE_NEW);
  std::string old = inData(l, RESTORE_OLD);
  if (Status made = makeDirs(fresh, FOLDER_MODE); !made) return made;
  // Only a name with a copy in restore.old was moved aside, so the others are left as they are.
  // This makes a second run after a cut skip what is already back.
  for (const char* name : EXCHANGED) {
    std::string kept = joinPath({old, name});
    if (!exists(kept)) continue;
    std::string current = inData(l, name);
    // A rename cannot replace a folder that has files in it, so whatever holds the name in
    // restore.new is removed first.
    if (exists(current)) {
      (void)removeTree(joinPath({fresh, name}));
      if (Status moved = renameDurably(current, joinPath({fresh, name})); !moved) return moved;
    }
    if (Status moved = renameDurably(kept, current); !moved) return moved;
  }
  ::unlink(inData(l, VERIFIER_RECORD).c_str());
  return syncDirectory(l.data);
}

// The server of an unfinished build is stopped before its files are removed. The record goes last:
// after a cut in the middle the next start still finds it and removes the rest.
Status dropSides(const layout& l) {
  stopLeftCluster(joinPath({inData(l, RESTORE_NEW), REBUILT_CLUSTER}), l);
  if (Status gone = removeTree(inData(l, RESTORE_NEW)); !gone) return gone;
  if (Status gone = removeTree(inData(l, RESTORE_OLD)); !gone) return gone;
  return clearRecord(l);
}

Status buildBeside(const backupEntry& backup, const layout& l) {
  std::string fresh = inData(l, RESTORE_NEW);
  if (Status made = makeDirs(fresh, FOLDER_MODE); !made) return made;
  if (Status built = rebuildCluster(backup, fresh, l, rebuildUse::restore); !built) {
    return wrap("rebuild", built.error());
  }
  if (Status copied = copyTreeDurably(joinPath({backup.dir, FILES_PART}), joinPath({fresh, FILES_PART}));
      !copied) {
    return wrap("files", copied.error());
  }
  // Copies the top-level parts, such as "jwt.pem", with the mode the manifest gives; the dump and
  // the roles have been used by rebuildCluster. Only names in EXCHANGED are moved in later, so a
  // new kind of key has to be added there or it is dropped with restore.new.
  for (const backupPart& part : backup.manifest.parts) {
    if (part.path.find('/') != std::string::npos || part.path == DUMP_PART ||
        part.path == ROLES_PART) {
      continue;
    }
    if (Status copied = copyFileDurably(joinPath({backup.dir, part.path}),
                                        joinPath({fresh, part.path}), part.mode);
        !copied) {
      return wrap("keys", copied.error());
    }
  }
  // The rebuilt cluster's server leaves files of its own unsynced (its
  // options, caches, statistics) that the exchange vouches for too.
  return syncTree(fresh);
}

}  // namespace

Status restoreBackup(const backupEntry& backup, const layout& l, const restoreHooks& hooks) {
  // Checked while the services still run, so a restore that does not fit interrupts nothing.
  if (Status fits = checkSpace(l.data, backup.bytes * RESTORED_SIZE_FACTOR); !fits) return fits;
  hooks.stopServices();
  (void)dropSides(l);
  // Written before restore.new is made, so that a build cut short is found and cleared by the next
  // start.
  if (Status recorded = recordStep(l, restoreStep::building, backup.name); !recorded) {
    return recorded;
  }
  if (Status built = buildBeside(backup, l); !built) {
    (void)dropSides(l);
    return built;
  }
  // From this record on the next start goes forward, so it may be written only when buildBeside
  // has returned a complete and synced copy.
  Status exchanged = recordStep(l, restoreStep::exchanging, backup.name);
  if (exchanged) exchanged = exchangeForward(l);
  if (exchanged) exchanged = recordStep(l, restoreStep::exchanged, backup.name);
  // The start is the last test of the rebuilt cluster, and restore.old is kept until it has
  // passed. `started` carries the exchange's error when that failed, and `exchanged` tells the two
  // apart at the end.
  Status started = exchanged ? hooks.startDatabase() : Status(exchanged);
  if (started) return dropSides(l);

  logLine("restore: putting the current clinic back: " + started.error().text);
  // A failed start may leave services running, and the folders must not be moved under them.
  hooks.stopServices();
  if (Status recorded = recordStep(l, restoreStep::puttingBack, backup.name); recorded) {
    if (Status back = putBack(l); !back) logLine("restore: put back: " + back.error().text);
  }
  (void)dropSides(l);
  return exchanged ? wrap("start", started.error()) : wrap("exchange", exchanged.error());
}

// Leaves restore.new and the record in place, since settleRestore needs them at the next start.
void stopBackupServers(const layout& l) {
  removeLeftScratch(l);
  stopLeftCluster(joinPath({inData(l, RESTORE_NEW), REBUILT_CLUSTER}), l);
}

Status settleRestore(const layout& l) {
  auto text = readFile(inData(l, RESTORE_RECORD));
  if (!text) return success();
  std::string step;
  try {
    step = nlohmann::json::parse(*text).at("step").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    // A record without a readable step counts as a build: no folder is exchanged, and the side
    // folders are dropped.
    step = stepName(restoreStep::building);
  }
  logLine("restore: the last one stopped while " + step + "; settling it");
  // A failure here returns before dropSides, so the record and both side folders stay for another
  // try at the next start.
  if (step == stepName(restoreStep::exchanging)) {
    if (Status done = exchangeForward(l); !done) return wrap("restore", done.error());
  } else if (step == stepName(restoreStep::puttingBack)) {
    if (Status back = putBack(l); !back) return wrap("restore", back.error());
  }
  // A build that did not end touched nothing of the current clinic.
  return dropSides(l);
}

}  // namespace zorvin
