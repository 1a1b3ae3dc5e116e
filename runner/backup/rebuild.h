// A cluster built from a backup, beside everything else: its own folder
// (0700) that also holds its socket, so that only the hub's user can reach
// it, and no TCP listener. The verification builds one to count its rows and
// throws it away; a restore builds one to put in place of the current one.
#pragma once

#include <string>

#include "backup/catalog.h"
#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// The cluster folder inside a build's folder.
inline constexpr const char* REBUILT_CLUSTER = "pg";

// What a rebuilt cluster is for. Either way its server writes without
// syncing (no file of it counts until the build has ended) and the
// backup's dump comes back in one transaction, which then writes almost no
// WAL. A verification throws the cluster away: it runs at low priority
// beside the clinic and is never synced. A restore puts it in place of the
// current one while the clinic is stopped: it runs at the hub's own
// priority, and every file is synced once the server has stopped.
enum class rebuildUse { verification, restore };

// Creates the cluster in folder/pg (the database secret as the password of
// `postgres`), starts it on its socket, brings the backup's roles and
// database back, checks every table's row count against the manifest and
// stops it again. Errors: runInitdb's and those of the steps, each wrapped
// with its name ("start", "roles", "restore", "row counts", "stop",
// "sync"); a count that differs: "table %s: %d rows, the manifest says %d";
// a table missing: "table %s: missing".
Status rebuildCluster(const backupEntry& backup, const std::string& folder, const layout& l,
                      rebuildUse use);

// Stops the server of a cluster that an interrupted build left running.
void stopLeftCluster(const std::string& clusterDir, const layout& l);

}  // namespace zorvin
