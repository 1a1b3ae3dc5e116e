// Taking a backup of the running clinic and verifying it.
#pragma once

#include <string>

#include "backup/catalog.h"
#include "backup/pg_tools.h"
#include "backup/place.h"
#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// The scratch folders of verifications, in the data directory.
inline constexpr const char* SCRATCH_PREFIX = "backup-scratch-";
// A restored database takes up to this many times its backup (the dump is
// compressed; the file store is copied as it is).
inline constexpr std::uint64_t RESTORED_SIZE_FACTOR = 6;

// Writes a backup of the clinic on the database server into the place: the
// dump and the row counts from one snapshot, the roles, the file store and
// the signing keys, each file synced, then the manifest, then the folder
// renamed into place. The space is checked first; nothing is left behind on
// failure. Gives the complete backup (not yet verified). Errors:
// checkSpace's ("space: ..."), and those of the steps ("dump: ", "roles: ",
// "files: ", "keys: ", "manifest: ").
Result<backupEntry> takeBackup(const layout& l, const pgServer& server, const backupPlace& place,
                               const std::string& reason);

// Checks every part's size and SHA-256 against the manifest. Errors:
// "part %s: missing", "part %s: size %d, the manifest says %d",
// "part %s: SHA-256 differs from the manifest".
Status checkParts(const backupEntry& backup);

// Checks the parts, restores the backup into a scratch cluster and compares
// every table's row count, removes the scratch, then writes the
// verification mark either way. Errors: checkParts's, checkSpace's,
// rebuildCluster's.
Status verifyBackup(const backupEntry& backup, const layout& l);

// Removes the scratch folders that an interrupted verification left (their
// server stopped first).
void removeLeftScratch(const layout& l);

}  // namespace zorvin
