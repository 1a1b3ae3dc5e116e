// Before an update that brings another PostgreSQL major version takes the
// place of the running bundle, the running PostgreSQL programs (bin, lib,
// share) are copied into the data directory: the new version's database
// upgrade runs the old server from there, and the old bundle may be gone by
// then.
#pragma once

#include <string>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// Copies the running tree's PostgreSQL programs to keptProgramsDir of the
// data directory when the new bundle's tree has another major version; a new
// bundle without a PostgreSQL tree, one of the same major, or programs kept
// already need nothing. The copy is made durable under a temporary name and
// renamed into place. Errors: "PostgreSQL's programs take %d bytes and %s
// has %d free", and those of reading the versions, copying and syncing.
Status keepProgramsForUpgrade(const layout& running, const std::string& newBundle);

}  // namespace zorvin
