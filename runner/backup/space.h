// The space check before a backup, a verification or a restore: the work is
// not started unless what it writes fits with room to spare.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zorvin {

// Left free on the disk beyond the estimate, so that the clinic can go on
// writing while the work runs.
inline constexpr std::uint64_t BACKUP_SPACE_RESERVE = 32ull << 20;

// The bytes the work needs: the estimate and the reserve.
std::uint64_t spaceNeeded(std::uint64_t estimate);

// The bytes an unprivileged process may still write in the folder's file
// system. Error: "statvfs %s: <reason>".
Result<std::uint64_t> freeSpace(const std::string& dir);

// Fails with "not enough space in %s: %d MB needed, %d MB free" (or
// freeSpace's error) when spaceNeeded(estimate) does not fit.
Status checkSpace(const std::string& dir, std::uint64_t estimate);

// The total size of the regular files under the path (the file itself when
// it is one); 0 for a missing path.
std::uint64_t treeBytes(const std::string& path);

}  // namespace zorvin
