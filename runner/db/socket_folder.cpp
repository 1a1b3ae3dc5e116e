/*
 * Ties a uniquely named temporary directory to the lifetime of one object.
 */
#include "db/socket_folder.h"

#include <stdlib.h>

#include <filesystem>

#include "base/paths.h"
#include "base/settings_table.h"

namespace zorvin {

socketFolder::socketFolder() {
  std::string pattern = joinPath({textSetting("TMPDIR"), "zorvin-socket-XXXXXX"});
  // mkdtemp fills in the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

socketFolder::~socketFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zorvin
