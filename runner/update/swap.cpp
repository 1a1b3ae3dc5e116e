#include "update/swap.h"

#include <stdio.h>

#include <cerrno>
#include <filesystem>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/paths.h"

namespace zorvin {

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return makeError(errnoText("rename", from + " " + to, errno));
  }
  if (Status synced = syncDirectory(dirName(to)); !synced) return synced;
  return dirName(from) == dirName(to) ? success() : syncDirectory(dirName(from));
}

Status swapApp(const std::string& running, const std::string& fresh) {
  std::string previous = running + std::string(PREVIOUS_SUFFIX);
  std::error_code ignored;
  std::filesystem::remove_all(previous, ignored);
  // The new bundle (durable since its unpacking) waits beside the running one
  // under the previous bundle's name; one exchange then puts it in place, so
  // that a cut at any moment leaves a whole bundle where the clinic starts.
  if (auto moved = renamePath(fresh, previous); !moved) return moved;
  return exchangeDurably(previous, running);
}

}  // namespace zorvin
