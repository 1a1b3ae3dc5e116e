#include "backup/before_upgrade.h"

#include "backup/place.h"
#include "backup/space.h"
#include "base/disk_space.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings_table.h"
#include "db/cluster.h"
#include "db/hba.h"
#include "db/pgenv.h"
#include "db/socket_folder.h"

namespace zorvin {
namespace {

// pg_ctl's own waits for the old server to start and to stop.
constexpr const char* SERVER_WAIT_SECONDS = "60";

// The error as the upgrade's refusal: its context and the desk's text.
Error refusal(Error inner, std::string_view deskText) {
  Error error = wrap("backup before the upgrade", inner);
  error.deskText = std::string(deskText);
  return error;
}

Status pgctl(const layout& old, std::vector<std::string> args) {
  std::string output;
  Status ran = runCollectingOutput(
      Command{.program = old.pgctl, .args = std::move(args), .env = pgEnv(old), .dir = old.pgBin},
      &output);
  if (ran) return ran;
  std::string text = lastLines(output, INITDB_ERROR_LINES);
  return text.empty() ? ran : makeError(ran.error().text + ": " + text);
}

// A folder that cannot be measured (a clinic without a file store yet)
// takes no room.
std::uint64_t bytesOf(const std::string& dir) {
  auto bytes = treeBytes(dir);
  return bytes ? *bytes : 0;
}

// The backup's size at most: the old cluster (more than its database) and
// the file store.
std::uint64_t backupEstimate(const layout& l, std::uint64_t clusterBytes) {
  return clusterBytes + bytesOf(joinPath({l.data, FILES_PART}));
}

// The room the backup needs where it goes, when that is not the data
// directory's file system (whose room the upgrade counts with its own).
Status checkPlaceRoom(const layout& old) {
  auto place = preparedBackupPlace(old.data);
  if (!place || sameFileSystem(place->dir, old.data)) return success();
  return checkSpace(place->dir, backupEstimate(old, bytesOf(clusterDir(old))));
}

// The old cluster's server, reachable only through the socket folder.
class oldServer {
 public:
  oldServer(const layout& old, const socketFolder& sockets, int port) : old_(old) {
    if (sockets.path().empty()) {
      started_ = makeError("no socket folder in " + textSetting("TMPDIR"));
      return;
    }
    started_ = writeSealedRules(old);
    if (!started_) return;
    std::string options =
        "-p " + std::to_string(port) + " -k " + sockets.path() + " -c listen_addresses=";
    started_ = pgctl(old, {"-D", clusterDir(old), "-l", serverLogPath(old), "-w", "-t",
                           SERVER_WAIT_SECONDS, "-o", options, "start"});
  }
  // A start that failed late may have left the server running.
  ~oldServer() {
    if (!stopped_) (void)stop();
  }
  oldServer(const oldServer&) = delete;
  oldServer& operator=(const oldServer&) = delete;

  const Status& started() const { return started_; }
  Status stop() {
    stopped_ = true;
    return pgctl(old_,
                 {"-D", clusterDir(old_), "-w", "-t", SERVER_WAIT_SECONDS, "stop", "-m", "fast"});
  }

 private:
  const layout& old_;
  Status started_ = success();
  bool stopped_ = false;
};

}  // namespace

std::uint64_t backupRoomInData(const layout& l, std::uint64_t clusterBytes) {
  auto place = preparedBackupPlace(l.data);
  // A place that cannot be made counts as the data directory's.
  if (place && !sameFileSystem(place->dir, l.data)) return 0;
  return spaceNeeded(backupEstimate(l, clusterBytes));
}

Status backUpBeforeUpgrade(const layout& oldPrograms, int pgPort, const backupEventSink& report,
                           const std::function<void(const std::string&)>& progress) {
  if (progress) progress(std::string(UPGRADE_BACKUP_DETAIL));
  if (Status fits = checkPlaceRoom(oldPrograms); !fits) {
    return refusal(wrap("space", fits.error()), UPGRADE_BACKUP_NO_ROOM_TEXT);
  }
  socketFolder sockets;
  oldServer server(oldPrograms, sockets, pgPort);
  if (!server.started()) {
    return refusal(wrap("start", server.started().error()), UPGRADE_BACKUP_FAILED_TEXT);
  }
  logLine("backing up the clinic before the upgrade, with PostgreSQL's programs in " +
          dirName(oldPrograms.pgBin));
  backupSite site{.l = oldPrograms, .pgPort = pgPort, .host = sockets.path()};
  if (progress)
    site.verifying = [progress] { progress(std::string(UPGRADE_BACKUP_VERIFY_DETAIL)); };
  Status backedUp = backUpNow(site, BEFORE_UPGRADE_REASON, report, true);
  Status stopped = server.stop();
  if (!backedUp) return refusal(backedUp.error(), UPGRADE_BACKUP_FAILED_TEXT);
  if (!stopped) return refusal(wrap("stop", stopped.error()), UPGRADE_BACKUP_FAILED_TEXT);
  return success();
}

}  // namespace zorvin
