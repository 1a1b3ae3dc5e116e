// Installing an offered update: download, check, unpack, stop the services,
// exchange the bundles, relaunch. One installation runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/desk.h"
#include "core/layout.h"
#include "update/download_limit.h"
#include "update/revert.h"

namespace zorvin {

// Desk details after a failed installation.
inline constexpr std::string_view DOWNLOAD_FAILED_DETAIL =
    "تعذّر تنزيل التحديث. سيُحاول Zorvin مرة أخرى.";
inline constexpr std::string_view PREPARE_FAILED_DETAIL = "تعذّر تجهيز التحديث.";
inline constexpr std::string_view INSTALL_FAILED_DETAIL = "تعذّر تثبيت التحديث.";

// What the running hub hands an installation (the hub's wiring builds it).
struct runningHub {
  // Stops every service of the running hub.
  std::function<void()> stopServices;
  // Brings the stopped services back; once they are up it ends the desk's
  // installation with the given detail (finishUpdate). Need not wait.
  std::function<void(const std::string& runningDetail)> restartServices;
  // Where the install record goes, and the port the relaunch watcher asks.
  std::string dataDir;
  int hubPort = 0;
  // The running installation, whose PostgreSQL programs an update of
  // another major version keeps for the database upgrade.
  layout installed;
};

// Installs the update the desk offers, holding updateSlot throughout; returns
// at once when another installation runs or the desk refuses. Nothing is
// downloaded by a program without an update key; the archive must carry the
// vendor's signature for the offered version and this platform, and may not
// be larger than UPDATE_SIZE_LIMIT. The services run until a complete new
// bundle is unpacked; on success the archive and the extraction folder are
// removed, the install record written to the data directory, and the process
// ends in the relaunch, whose watcher reverts a version that does not come up.
// Each failure is logged ("update download: ", "update verify: ",
// "update extract: ", "update programs: ", "update record: ", "update swap: ")
// and ends the desk's
// installation with its detail; after a failed exchange the services are
// brought back.
void applyUpdate(desk& d, const runningHub& hub);

// The steps of an installation that act on the whole process.
struct installActions {
  // Stops every service of the running hub.
  std::function<void()> stopServices;
  // Brings the stopped services back; once they are up it ends the desk's
  // installation with the given detail (finishUpdate). Need not wait.
  std::function<void(const std::string& runningDetail)> restartServices;
  // Hands over to the old program, now in the previous bundle, which opens
  // the new one and watches it with the install record; does not return.
  std::function<void(const std::string& oldProgram, const std::string& record)> relaunch;
  std::uint64_t sizeLimit = UPDATE_SIZE_LIMIT;
  // Where the install record goes, and what it tells the watcher.
  std::string dataDir;
  int hubPort = 0;
  std::chrono::milliseconds healthLimit = HEALTH_LIMIT;
  // Runs on the unpacked bundle before the services stop; its failure ends
  // the installation with them running. May be empty.
  std::function<Status(const std::string& newBundle)> beforeSwap;
};

// applyUpdate with other actions (tests, whose process has no run loop).
void applyUpdateWith(desk& d, const installActions& actions);

}  // namespace zorvin
