// Bringing a backup back in place of the current clinic: the chosen backup
// is rebuilt into a new cluster beside the current one with its file store
// and keys, then the folders are exchanged. A step record in the data
// directory, written durably before each step, lets the next start finish or
// undo a restore that a kill or a power cut interrupted: a build is undone
// (the current cluster was never touched), an exchange is finished (the
// rebuilt cluster was complete and counted before it began).
#pragma once

#include <functional>
#include <string>

#include "backup/catalog.h"
#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

inline constexpr const char* RESTORE_RECORD = "restore.json";
// Beside the current folders: the rebuilt ones, and the current ones while
// they are being exchanged.
inline constexpr const char* RESTORE_NEW = "restore.new";
inline constexpr const char* RESTORE_OLD = "restore.old";

// What a restore does to the running hub.
struct restoreHooks {
  // Stops every service; the database too.
  std::function<void()> stopServices;
  // Starts the database of the data directory (the exchanged one) on its
  // port; a failure puts the current one back.
  std::function<Status()> startDatabase;
};

// Rebuilds the backup beside the current folders (the services stopped
// first), exchanges them and starts the database; on a failure after the
// exchange the current folders are put back. The database is left stopped
// after a failure. Errors: checkSpace's, rebuildCluster's ("rebuild: "),
// the copies' ("files: ", "keys: "), the exchange's ("exchange: "),
// startDatabase's ("start: ").
Status restoreBackup(const backupEntry& backup, const layout& l, const restoreHooks& hooks);

// Stops the servers of a verification or a restore's build still running
// when the hub stops: they run as servers of their own and would outlive it.
// The interrupted work is then settled by the next start.
void stopBackupServers(const layout& l);

// Finishes or undoes the restore that the step record names; nothing
// without one. Logs what it did. Error: the first step that failed.
Status settleRestore(const layout& l);

}  // namespace zorvin
