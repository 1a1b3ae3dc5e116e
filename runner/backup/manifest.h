// A backup's manifest: what vouches for the backup. Written last, after
// every part is durable; a folder without one is no backup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvin {

inline constexpr const char* BACKUP_MANIFEST_FILE = "manifest.json";

// One file of the backup, by its path inside the backup folder.
struct backupPart {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex
  mode_t mode = 0600;  // the mode it is given back with
};

struct backupManifest {
  std::string hubVersion;
  std::string postgresVersion;
  std::time_t taken = 0;
  std::string reason;  // "nightly", "start", "update", "upgrade", "restore"
  std::vector<backupPart> parts;
  // Each table ("schema.name") with its row count at the time of the dump.
  std::map<std::string, std::uint64_t> tables;
};

// The manifest as indented JSON with sorted members.
std::string manifestText(const backupManifest& manifest);

// The manifest of the text. Error: "manifest: <what is wrong>".
Result<backupManifest> parseManifest(std::string_view text);

}  // namespace zorvin
