/*
 * Tests the folder that the setting names and falls back to the one in the data directory when it
 * cannot be used.
 */
#include "backup/place.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "core/settings.h"

namespace zorvin {
namespace {

constexpr mode_t BACKUP_DIR_MODE = 0700;

// Creating files in a folder takes both write and search permission, so W_OK alone would not do.
bool writableFolder(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

backupPlace chooseBackupPlace(const std::string& dataDir, const std::string& setting) {
  std::string fallback = joinPath({dataDir, DEFAULT_BACKUP_FOLDER});
  if (setting.empty()) return {fallback, "", false};
  if (writableFolder(setting)) return {setting, setting, false};
  // `wanted` keeps the refused name, so a caller can still tell which folder failed.
  return {fallback, setting, true};
}

Result<backupPlace> preparedBackupPlace(const std::string& dataDir) {
  backupPlace place = chooseBackupPlace(dataDir, textSetting("ZORVIN_BACKUP_DIR"));
  if (Status made = makeDirs(place.dir, BACKUP_DIR_MODE); !made) return made.error();
  return place;
}

}  // namespace zorvin
