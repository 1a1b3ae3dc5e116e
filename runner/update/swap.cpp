/*
 * Exchanges bundles by renames: swapApp clears the older previous bundle, moves the running one
 * there and puts the fresh one in its place.
 */
#include "update/swap.h"

#include <stdio.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"

namespace zorvin {

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return success();
  return makeError(errnoText("rename", from + " " + to, errno));
}

Status swapApp(const std::string& running, const std::string& fresh) {
  std::string previous = running + std::string(PREVIOUS_SUFFIX);
  std::error_code ignored;
  std::filesystem::remove_all(previous, ignored);
  if (auto moved = renamePath(running, previous); !moved) return moved;
  Status placed = renamePath(fresh, running);
  // Without this step back, a failed second rename would leave nothing at the running path.
  if (!placed) (void)renamePath(previous, running);
  return placed;
}

}  // namespace zorvin
