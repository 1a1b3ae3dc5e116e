// The record of a database upgrade in the data directory ("pg-upgrade.json"):
// which step it reached, so that the next start finishes or undoes it, and
// afterwards how long the upgraded cluster has run, so that the old cluster
// and the old programs are removed once it has run long enough.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

inline constexpr std::string_view UPGRADE_RECORD_NAME = "pg-upgrade.json";

enum class upgradeStep {
  // The new cluster is being made, checked and filled beside the old one,
  // which is still the cluster in use: undone at the next start.
  building,
  // The new cluster is complete and durable; the folders are being
  // exchanged: finished at the next start.
  exchanging,
  // The upgraded cluster is the one in use; the old one is kept.
  upgraded,
  // An older tree puts the kept cluster back (its upgraded successor never
  // reached "running"): finished at the next start.
  undoing,
  // Refused for want of room, nothing touched; tells the update's revert
  // that the version may be tried again once there is room.
  waitingForSpace,
};

struct upgradeRecord {
  upgradeStep step = upgradeStep::building;
  int fromMajor = 0;
  int toMajor = 0;
  std::string oldPrograms;        // bin, lib and share of the old major
  std::uint64_t neededBytes = 0;  // waitingForSpace: the room it needs
  pid_t worker = 0;               // building: the pg_upgrade run, if one was started
  long long upgradedAt = 0;       // seconds since the epoch: the exchange
  long long runningSince = 0;     // first "running" on the upgraded cluster; 0: not yet
  bool analyzed = false;          // the statistics were rebuilt after the upgrade
};

std::string_view stepName(upgradeStep step);

// The record of the data directory; none when there is none. Errors:
// readFile's (other than a missing file), "%s: not an upgrade record".
Result<std::optional<upgradeRecord>> readUpgradeRecord(const std::string& dataDir);

// Writes the record durably (0600). Errors: writeFile's.
Status writeUpgradeRecord(const std::string& dataDir, const upgradeRecord& record);

// Removes the record durably; a missing one is no error. Errors: "unlink %s:
// <reason>", syncDirectory's.
Status removeUpgradeRecord(const std::string& dataDir);

}  // namespace zorvin
