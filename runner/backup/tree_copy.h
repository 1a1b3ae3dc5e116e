// Copies that are durable before they count: each file written, synced and
// closed, each folder synced once its entries are in. Files get 0600 and
// folders 0700 unless told otherwise: a backup holds the clinic's data.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace zorvin {

// Copies the file to a new file `to` (which must not exist) with `mode`,
// synced. Errors: "open %s: <reason>", "read %s: <reason>",
// "write %s: <reason>", "sync %s: <reason>".
Status copyFileDurably(const std::string& from, const std::string& to, mode_t mode);

// Copies the folder's regular files and folders under `to` (created 0700),
// files 0600; a missing `from` gives an empty `to`. Other kinds of entry
// (links, sockets) are left out. Errors: copyFileDurably's, "mkdir %s: <reason>",
// "list %s: <reason>", syncDirectory's.
Status copyTreeDurably(const std::string& from, const std::string& to);

// The regular files under the folder, as paths relative to it, sorted.
// Error: "list %s: <reason>".
Result<std::vector<std::string>> filesUnder(const std::string& dir);

// Removes the path and everything under it; a missing one is no error.
// Error: "remove %s: <reason>".
Status removeTree(const std::string& path);

}  // namespace zorvin
