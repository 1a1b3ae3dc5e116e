/*
 * Watches a newly installed version and puts the previous bundle back when it does not come up.
 * watchRelaunch takes the hold on the install record, reads it, opens the bundle and lets
 * reachesRunning poll the desk; the result is either the outcome "running" or a call of revert.
 * The record on disk is what joins the steps across processes: it stays "watching" until the end,
 * so a later start can tell a watch that was cut short. Side effects go through the relaunchWatch
 * functions, and hubRelaunchWatch supplies the real ones. The lists of reverted versions are
 * written here and read back by wasReverted.
 */
#include "update/revert.h"

#include <fcntl.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/disk_space.h"
#include "base/durable_file.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "core/children.h"
#include "core/desk.h"
#include "db/upgrade_record.h"
#include "opsreport/send.h"
#include "update/http_client.h"
#include "update/relaunch.h"
#include "update/swap.h"
#include "update/version.h"

namespace zorvin {

using namespace std::chrono_literals;

namespace {

// Shared by the install record, the two version lists and the watcher's log: the owner alone may
// read and write them.
constexpr mode_t RECORD_MODE = 0600;
constexpr auto HEALTH_POLL_INTERVAL = 1s;
constexpr auto STATUS_REQUEST_LIMIT = 2s;
// A failed version that still holds the port gets this long to stop in order.
constexpr auto FAILED_HUB_STOP_WAIT = 15s;
constexpr const char* LOOPBACK = "127.0.0.1";

using json = nlohmann::json;

// The file's text; empty when it is missing or cannot be read.
std::string textOrEmpty(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : "";
}

// The previous bundle takes its place again in one exchange, and the failed
// one then goes beside it as ".failed" (replacing an older failure): a cut at
// any moment leaves a whole bundle at the running path.
Status putPreviousBack(const installRecord& record) {
  if (!isDir(record.previous)) return makeError("no previous bundle at " + record.previous);
  // With no bundle at the running path there is nothing to exchange with and no failed version to
  // set aside, so a plain rename does.
  if (!isDir(record.bundle)) return renamePath(record.previous, record.bundle);
  if (auto exchanged = exchangeDurably(record.previous, record.bundle); !exchanged) {
    return exchanged;
  }
  return setFailedAside(record);
}

// A failure is logged and not passed on, because the watch is already decided by then; the record
// may go on saying "watching".
void markFinished(const std::string& recordPath, std::string_view outcome) {
  if (Status marked = finishInstallRecord(recordPath, outcome); !marked) {
    logLine("update revert: " + marked.error().text);
  }
}

// A version whose database upgrade found too little room may come back once
// there is room; any other failure bars it.
void rememberReverted(const std::string& dataDir, const std::string& version) {
  // The read can fail or find no record; both count as a failure other than lack of room, and the
  // version goes to the list that bars it for good.
  auto upgrade = readUpgradeRecord(dataDir);
  bool forRoom = upgrade && *upgrade && (*upgrade)->step == upgradeStep::waitingForSpace;
  std::string path = joinPath({dataDir, forRoom ? WAITING_FOR_ROOM_LIST_NAME : REVERTED_LIST_NAME});
  std::string line = version;
  if (forRoom) line += " " + std::to_string((*upgrade)->neededBytes);
  // Rewrites the list with one more line, so a version may be listed twice. A version 2.4.0 that
  // needed 5000000 bytes adds "2.4.0 5000000" to the waiting list, and just "2.4.0" to the other.
  if (auto written = writeFile(path, textOrEmpty(path) + line + "\n", RECORD_MODE); !written) {
    logLine("update revert: " + written.error().text);
  }
}

// Goes on past a matching line that has room enough, since the version may be listed again with a
// larger need: with 600 bytes free, the lines "2.4.0 500" and "2.4.0 800" still bar 2.4.0. When
// the free space cannot be read, a listed version stays barred.
bool waitsForRoom(const std::string& dataDir, std::string_view version) {
  std::istringstream lines(textOrEmpty(joinPath({dataDir, WAITING_FOR_ROOM_LIST_NAME})));
  for (std::string listed; lines >> listed;) {
    std::uint64_t needed = 0;
    lines >> needed;
    if (!sameVersion(listed, version)) continue;
    auto free = freeBytes(dataDir);
    if (!free || *free < needed) return true;
  }
  return false;
}

// False when the previous bundle could not be put back.
bool revert(const std::string& recordPath, const installRecord& record,
            const relaunchWatch& watch) {
  std::string dataDir = dirName(recordPath);
  logLine("update revert: " + record.version + " did not reach running within " +
          std::to_string(record.healthLimit.count() / 1000) + " s; putting " + record.fromVersion +
          " back");
  // The order matters from here on. The failed hub is stopped before its bundle is moved, and the
  // version is listed before the exchange, so that a previous version started after a cut finds it
  // in the list and finishes the revert instead of taking it for an installation that never
  // happened.
  watch.stopHub(record.hubPort);
  rememberReverted(dataDir, record.version);
  if (auto back = putPreviousBack(record); !back) {
    logLine("update revert: " + back.error().text);
    return false;
  }
  watch.open(record.bundle);
  watch.report(dataDir, record.version);
  // Marked last: until then the record says "watching", and a cut after the exchange can be
  // recognised and completed by the next start.
  markFinished(recordPath, REVERTED_OUTCOME);
  return true;
}

// The desk's status document on the port; null when it does not answer.
json deskStatus(int port) {
  httpClient client(STATUS_REQUEST_LIMIT);
  std::string body;
  auto answer =
      client.get("http://" + std::string(LOOPBACK) + ":" + std::to_string(port) + "/desk/status",
                 [&body](std::string_view piece) {
                   body.append(piece);
                   return success();
                 });
  // No answer, another status code, text that does not parse and JSON that is not an object all
  // become null, which member reads as empty texts. A silent desk is thus neither running nor
  // upgrading.
  if (!answer || answer->code != 200) return nullptr;
  json status = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return status.is_object() ? status : nullptr;
}

std::string member(const json& status, const char* name) {
  if (!status.is_object()) return "";
  auto found = status.find(name);
  return found != status.end() && found->is_string() ? found->get<std::string>() : "";
}

// The version is compared too, because the replaced version could still be answering "running" on
// the same port: with 1.9 answering while 1.10 is awaited, this is false.
bool deskRunning(int port, const std::string& version) {
  json status = deskStatus(port);
  return member(status, "phase") == phaseText(deskPhase::running) &&
         sameVersion(member(status, "version"), version);
}

bool deskUpgrading(int port) {
  json status = deskStatus(port);
  return member(status, "phase") == phaseText(deskPhase::starting) &&
         member(status, "step") == UPGRADE_STEP;
}

// SIGTERM stops a hub in order; one that does not end in time is killed.
void stopListeners(int port) {
  // When the listeners cannot be listed, the list is empty and the work is left to freePort, which
  // runs in either case after the wait.
  std::vector<pid_t> pids = listenerPids(port).value_or(std::vector<pid_t>{});
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  waitProcessesEnded(pids, FAILED_HUB_STOP_WAIT);
  freePort(port);
}

// Asks until the health limit, counted again while an upgrade shows; the
// check made at the deadline decides.
bool reachesRunning(const installRecord& record, const relaunchWatch& watch) {
  // The steady clock keeps a change of the system time from shortening or stretching the limit.
  auto deadline = std::chrono::steady_clock::now() + record.healthLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (watch.healthy(record.hubPort, record.version)) return true;
    // The function may be left unset, and the limit then runs once. Otherwise the deadline moves
    // with each sighting: with a limit of 300 s and the upgrade last seen 200 s after the start,
    // it lies at 500 s.
    if (watch.upgrading && watch.upgrading(record.hubPort)) {
      deadline = std::chrono::steady_clock::now() + record.healthLimit;
    }
    std::this_thread::sleep_for(watch.pollInterval);
  }
  return watch.healthy(record.hubPort, record.version);
}

// The member names here must match those that readInstallRecord asks for; the limit is stored as a
// count of milliseconds.
Status writeRecordAt(const std::string& path, const installRecord& record) {
  json document = {
      {"version", record.version},
      {"from_version", record.fromVersion},
      {"bundle", record.bundle},
      {"previous", record.previous},
      {"installed_at", record.installedAt},
      {"health_limit_ms", record.healthLimit.count()},
      {"hub_port", record.hubPort},
      {"outcome", record.outcome},
  };
  return writeFile(path, writeJSON(document) + "\n", RECORD_MODE);
}

}  // namespace

Result<std::string> writeInstallRecord(const std::string& dataDir, const installRecord& record) {
  if (dataDir.empty()) return makeError("no data directory for the install record");
  std::string path = joinPath({dataDir, INSTALL_RECORD_NAME});
  if (auto written = writeRecordAt(path, record); !written) return written.error();
  return path;
}

Result<installRecord> readInstallRecord(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  json document = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a value that is not an object, so the first at() throws and
  // lands in the same error as a missing member or one of the wrong type. The outcome alone may be
  // absent and is then empty.
  try {
    installRecord record{
        .version = document.at("version").get<std::string>(),
        .fromVersion = document.at("from_version").get<std::string>(),
        .bundle = document.at("bundle").get<std::string>(),
        .previous = document.at("previous").get<std::string>(),
        .installedAt = document.at("installed_at").get<long long>(),
        .healthLimit = std::chrono::milliseconds(document.at("health_limit_ms").get<long long>()),
        .hubPort = document.at("hub_port").get<int>(),
        .outcome = document.value("outcome", std::string()),
    };
    return record;
  } catch (const json::exception&) {
    return makeError(path + ": not an install record");
  }
}

// Reads the record first and writes it back whole, so the other members keep their values; an
// unreadable record is left as it is.
Status finishInstallRecord(const std::string& path, std::string_view outcome) {
  auto record = readInstallRecord(path);
  if (!record) return record.error();
  record->outcome = std::string(outcome);
  return writeRecordAt(path, *record);
}

Status setFailedAside(const installRecord& record) {
  // A missing previous bundle means the move was made already, so the call can be repeated after a
  // cut.
  if (!isDir(record.previous)) return success();
  std::string failed = record.bundle + std::string(FAILED_SUFFIX);
  std::error_code ignored;
  // A rename cannot replace a folder that has content, so the older failure goes first. An error
  // here is ignored because a remaining folder makes the rename fail and report it.
  std::filesystem::remove_all(failed, ignored);
  return renamePath(record.previous, failed);
}

bool wasReverted(const std::string& dataDir, std::string_view version) {
  std::istringstream lines(textOrEmpty(joinPath({dataDir, REVERTED_LIST_NAME})));
  for (std::string line; std::getline(lines, line);) {
    if (sameVersion(line, version)) return true;
  }
  return waitsForRoom(dataDir, version);
}

relaunchWatch hubRelaunchWatch() {
  return relaunchWatch{
      .open =
          [](const std::string& bundle) {
            // A failure to open is only logged: a version that did not start gives no healthy
            // answer, and the limit then leads to the revert.
            Status opened = runCommand(Command{.program = "open", .args = {bundle}});
            if (!opened) logLine("open " + bundle + ": " + opened.error().text);
          },
      .healthy = deskRunning,
      .upgrading = deskUpgrading,
      .stopHub = stopListeners,
      .report =
          [](const std::string& dataDir, const std::string& version) {
            opsreport::Send({.event = std::string(REVERT_EVENT),
                             .message = "update " + version + " did not start; reverted",
                             .pendingPath = joinPath({dataDir, "pending-ops.jsonl"})});
          },
      .relaunchDelay = RELAUNCH_DELAY,
      .pollInterval = HEALTH_POLL_INTERVAL,
  };
}

int watchRelaunch(const std::string& recordPath, const relaunchWatch& watch, watchStart start) {
  // The hold lives until this function returns, so it covers the revert as well. An error means
  // the hold could not be tried; an empty pointer means that another process has it.
  auto hold = installRecordHold::tryTake(recordPath, fileLock::whenMissing::fail);
  if (!hold) {
    logLine("update revert: " + hold.error().text);
    return 1;
  }
  if (!*hold) {
    logLine("update revert: another watcher holds " + recordPath);
    return 0;
  }
  auto record = readInstallRecord(recordPath);
  if (!record) {
    logLine("update revert: " + record.error().text);
    return 1;
  }
  // Only these two outcomes end the watch; an empty one, from a record without that member, is
  // watched like "watching".
  if (record->outcome == RUNNING_OUTCOME || record->outcome == REVERTED_OUTCOME) {
    logLine("update revert: the watch of " + record->version + " ended already: " +
            record->outcome);
    return 0;
  }
  std::this_thread::sleep_for(watch.relaunchDelay);
  if (start == watchStart::opensTheBundle) watch.open(record->bundle);
  if (reachesRunning(*record, watch)) {
    markFinished(recordPath, RUNNING_OUTCOME);
    return 0;
  }
  // Status 1 means the previous bundle was not put back; the record then keeps its "watching"
  // outcome.
  return revert(recordPath, *record, watch) ? 0 : 1;
}

int watchRelaunchCommand(const std::string& recordPath, watchStart start) {
  std::string logPath = joinPath({dirName(recordPath), WATCH_LOG_NAME});
  int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, RECORD_MODE);
  // Without a log file the watch goes on with the log sink as it was. The descriptor stays open
  // for the life of the process, and appending keeps the lines of earlier watches.
  if (log >= 0) setLogSink(log);
  return watchRelaunch(recordPath, hubRelaunchWatch(), start);
}

}  // namespace zorvin
