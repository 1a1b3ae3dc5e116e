/*
 * Refuses work that would not fit on the disk, by comparing its estimated size plus a fixed
 * reserve with the bytes still free there.
 */
#include "backup/space.h"

#include "base/disk_space.h"

namespace zorvin {
namespace {

constexpr std::uint64_t MEGABYTE = 1000 * 1000;

std::string megabytes(std::uint64_t bytes) {
  // Rounds up, so 1 byte shows as 1 MB and 1000001 bytes as 2.
  return std::to_string((bytes + MEGABYTE - 1) / MEGABYTE);
}

}  // namespace

std::uint64_t spaceNeeded(std::uint64_t estimate) {
  return estimate + BACKUP_SPACE_RESERVE;
}

Status checkSpace(const std::string& dir, std::uint64_t estimate) {
  auto free = freeBytes(dir);
  if (!free) return free.error();
  std::uint64_t needed = spaceNeeded(estimate);
  if (needed <= *free) return success();
  return makeError("not enough space in " + dir + ": " + megabytes(needed) + " MB needed, " +
                   megabytes(*free) + " MB free");
}

}  // namespace zorvin
