// The health-gated revert of an installation. Before it relaunches, the
// installation records in the data directory which version it put in place,
// from which previous bundle and when; then the old program, started from the
// previous bundle, opens the new one and watches it. When the new version has
// not reached "running" within the health limit, the watcher puts the
// previous bundle back, keeps the failed one beside it as "<bundle>.failed",
// opens the previous version again, remembers the failed version so that the
// update watcher never installs it again, and sends the ops event
// "update_reverted". Nothing here runs code of the new version.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_lock.h"
#include "base/result.h"

namespace zorvin {

// The new version must show "running" this soon after it is opened.
inline constexpr std::chrono::milliseconds HEALTH_LIMIT = std::chrono::minutes(5);
inline constexpr std::string_view INSTALL_RECORD_NAME = "update-install.json";
inline constexpr std::string_view REVERTED_LIST_NAME = "reverted-updates";
// Versions reverted because their database upgrade lacked room, one
// "<version> <bytes needed>" a line: barred only while there is less room.
inline constexpr std::string_view WAITING_FOR_ROOM_LIST_NAME = "updates-waiting-for-room";
inline constexpr std::string_view FAILED_SUFFIX = ".failed";
// The hidden command that runs the watcher: "<program> watch-relaunch RECORD".
inline constexpr std::string_view WATCH_RELAUNCH_COMMAND = "watch-relaunch";
// The same for a watch that a start of the new version takes up again after
// a kill or a power cut ended the first: the version is up already.
inline constexpr std::string_view WATCH_AGAIN_COMMAND = "watch-relaunch-again";
inline constexpr std::string_view REVERT_EVENT = "update_reverted";
// The watcher's own log in the data directory: the new version's launch
// starts "launch.log" afresh, and the watcher has no terminal.
inline constexpr std::string_view WATCH_LOG_NAME = "update-watch.log";

// How the watch of an installation ended, in the record's "outcome": under
// way until the watcher marks it; a record without one comes from a version
// whose watcher never marked its records.
inline constexpr std::string_view WATCHING_OUTCOME = "watching";
inline constexpr std::string_view RUNNING_OUTCOME = "running";
inline constexpr std::string_view REVERTED_OUTCOME = "reverted";

struct installRecord {
  std::string version;        // the version put in place
  std::string fromVersion;    // the version it replaced
  std::string bundle;         // where the new version now lies
  std::string previous;       // the previous bundle
  long long installedAt = 0;  // seconds since the epoch
  std::chrono::milliseconds healthLimit = HEALTH_LIMIT;
  int hubPort = 0;  // where the new version's desk answers
  std::string outcome = std::string(WATCHING_OUTCOME);
};

// Writes the record as "update-install.json" in the data directory (0600)
// and gives its path. Errors: "no data directory for the install record",
// writeFile's.
Result<std::string> writeInstallRecord(const std::string& dataDir, const installRecord& record);
// Errors: readFile's, or "%s: not an install record".
Result<installRecord> readInstallRecord(const std::string& path);
// Rewrites the record at the path with the outcome of its watch. Errors:
// readInstallRecord's, writeFile's.
Status finishInstallRecord(const std::string& path, std::string_view outcome);

// A hold on the install record (installRecordHold::tryTake(path,
// fileLock::whenMissing::fail)), which the watcher keeps for its whole watch:
// a start tells by it a watch under way from one that a kill or a power cut
// ended (the system lets the hold go with its process).
using installRecordHold = fileLock;

// Moves the record's previous bundle, which holds the failed version after a
// revert's exchange, aside as "<bundle>.failed" (replacing an older one);
// nothing when there is none. Errors: renamePath's.
Status setFailedAside(const installRecord& record);

// Whether the version was reverted here before ("reverted-updates" in the
// data directory, one version per line, compared as versions), or was
// reverted for want of room for its database upgrade and the data
// directory still has less room than it needed.
bool wasReverted(const std::string& dataDir, std::string_view version);

// What the watcher does, for the hub and for tests.
struct relaunchWatch {
  // Asks the system to open the bundle.
  std::function<void(const std::string& bundle)> open;
  // Whether the version's desk answers "running" on the port.
  std::function<bool(int port, const std::string& version)> healthy;
  // Whether the desk on the port shows a database upgrade under way: the
  // health limit then counts from its end.
  std::function<bool(int port)> upgrading;
  // Ends the program that holds the port, if any.
  std::function<void(int port)> stopHub;
  // Sends the ops event for the failed version.
  std::function<void(const std::string& dataDir, const std::string& version)> report;
  std::chrono::milliseconds relaunchDelay;
  std::chrono::milliseconds pollInterval;
};

// The hub's own actions: `open`, the status document, SIGTERM then a kill for
// the port's listeners, opsreport::Send with "pending-ops.jsonl".
relaunchWatch hubRelaunchWatch();

// After the relaunch the watcher opens the bundle itself; a watch taken up
// again by a start of the new version finds it open.
enum class watchStart { opensTheBundle, bundleOpenAlready };

// The watcher: holds the record (another watcher holding it already, or a
// record whose watch ended, ends it at once), waits the relaunch delay, opens
// the new bundle (unless the watch is taken up again), then checks its
// health until the record's limit (counted again from the last check that saw
// a database upgrade under way); reverts when it is not reached. A revert whose
// database upgrade was refused for want of room bars the version only while
// the room is lacking. The record's outcome is then "running" or, once the
// old version is opened again and the event sent, "reverted". Returns
// the process's exit status: 0 when the new version runs or the old one is
// back, 1 when the record cannot be read or the old bundle cannot be put back.
int watchRelaunch(const std::string& recordPath, const relaunchWatch& watch,
                  watchStart start = watchStart::opensTheBundle);

// The "watch-relaunch" and "watch-relaunch-again" commands: the process log
// goes to "update-watch.log" beside the record, then watchRelaunch with the
// hub's own actions.
int watchRelaunchCommand(const std::string& recordPath,
                         watchStart start = watchStart::opensTheBundle);

}  // namespace zorvin
