// Where backups go: the "backups" folder of the data directory, or the folder
// that ZORVIN_BACKUP_DIR names (an external disk). A named folder that is
// missing or cannot be written (the disk unplugged) is never created: the
// backup goes to the default place and the desk says so.
#pragma once

#include <string>

#include "base/result.h"

namespace zorvin {

inline constexpr const char* DEFAULT_BACKUP_FOLDER = "backups";

struct backupPlace {
  std::string dir;     // where backups go now
  std::string wanted;  // the named folder; empty when none is named
  bool fellBack = false;
};

// The place for a data directory and the setting's value (empty: none).
backupPlace chooseBackupPlace(const std::string& dataDir, const std::string& setting);

// chooseBackupPlace with the setting, its folder made (0700) when it is the
// default one. Error: makeDirs's.
Result<backupPlace> preparedBackupPlace(const std::string& dataDir);

}  // namespace zorvin
