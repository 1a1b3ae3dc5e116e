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

// Fails with "not enough space in %s: %d MB needed, %d MB free" (or
// freeBytes's error) when spaceNeeded(estimate) does not fit.
Status checkSpace(const std::string& dir, std::uint64_t estimate);

}  // namespace zorvin
