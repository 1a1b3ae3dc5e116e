// The backups in a place: one folder each, named by the time it was taken,
// complete once its manifest is there; a verification mark beside it says
// whether a scratch restore matched it. Folders still being written carry a
// prefix and are never listed.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "base/result.h"

namespace zorvin {

inline constexpr const char* PARTIAL_BACKUP_PREFIX = ".partial-";
inline constexpr const char* VERIFICATION_FILE = "verification.json";
// The parts of every backup.
inline constexpr const char* DUMP_PART = "clinic.dump";
inline constexpr const char* ROLES_PART = "roles.sql";
inline constexpr const char* FILES_PART = "files";
inline constexpr std::array<const char*, 3> KEY_PARTS = {"jwt.pem", "jwt.pub.pem", "jwt.pub.jwk"};
// The clinic database the dump holds.
inline constexpr const char* CLINIC_DATABASE = "zorvin";

// The reasons in the manifests of the backups taken before an update is
// installed and before a database upgrade: retention keeps the newest of
// them.
inline constexpr const char* BEFORE_UPDATE_REASON = "update";
inline constexpr const char* BEFORE_UPGRADE_REASON = "upgrade";

enum class backupState { unverified, verified, failed };

struct backupEntry {
  std::string name;
  std::string dir;
  backupManifest manifest;
  backupState state = backupState::unverified;
  std::string failure;  // why the verification failed
  std::uint64_t bytes = 0;  // the parts' sizes added up
};

// The folder name of a backup taken at `taken` (UTC, so that a change of
// daylight saving time never repeats one), with a number after it when
// `attempt` is above 0.
std::string backupName(std::time_t taken, int attempt);

// Whether the name is one that backupName gives; a restore request names a
// backup only so.
bool isBackupName(const std::string& name);

// The parts' sizes added up.
std::uint64_t partsBytes(const backupManifest& manifest);

// The complete backups of the place, newest first.
std::vector<backupEntry> listBackups(const std::string& placeDir);

// Writes the verification mark (durably, 0600).
Status markVerification(const std::string& backupDir, bool verified, const std::string& failure);

// Removes the folders that an interrupted backup left.
void removePartialBackups(const std::string& placeDir);

// Removes the backups that retention does not keep, and never the one named
// `spared` (a restore's); gives their names.
std::vector<std::string> pruneBackups(const std::string& placeDir, const std::string& spared = "");

}  // namespace zorvin
