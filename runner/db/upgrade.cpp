#include "db/upgrade.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/disk_space.h"
#include "base/durable_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings_table.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/process_state.h"
#include "db/cluster.h"
#include "db/hba.h"
#include "db/pg_major.h"
#include "db/pgenv.h"
#include "db/postmaster.h"
#include "db/private_file.h"
#include "db/secret.h"
#include "db/socket_folder.h"
#include "db/upgrade_record.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

constexpr mode_t CLUSTER_DIR_MODE = 0700;
constexpr const char* PASSWORD_FILE_NAME = ".pgpass";
constexpr const char* INITDB_PASSWORD_FILE_NAME = ".initdb-password";
constexpr size_t UPGRADE_ERROR_LINES = 20;
constexpr auto PROGRESS_INTERVAL = 1s;
constexpr int PERCENT_BEFORE_DONE = 99;
constexpr int PERCENT = 100;
// A pg_upgrade of an interrupted start still running gets this long to end
// after it is killed.
constexpr auto WORKER_END_WAIT = 10s;
// The port of the old server that replays its log before an upgrade, as
// pg_upgrade's own servers use: it listens only on a socket in a private
// folder, so no other listener can clash.
constexpr int RECOVERY_PORT = 50432;
// How long that replay may take.
constexpr const char* RECOVERY_WAIT_SECONDS = "300";
constexpr const char* CLUSTER_STATE_LINE = "Database cluster state:";
constexpr const char* CLEAN_CLUSTER_STATE = "shut down";
constexpr size_t RECOVERY_LOG_LINES = 10;

long long now() {
  return static_cast<long long>(std::time(nullptr));
}

std::string upgradingDir(const layout& l) {
  return joinPath({l.data, UPGRADING_CLUSTER_NAME});
}

std::string workDir(const layout& l) {
  return joinPath({l.data, UPGRADE_WORK_NAME});
}

// The old major's programs as a layout of their own, for their pg_ctl and
// the backup before the upgrade.
layout programsLayout(const layout& l, const std::string& programs) {
  layout old = l;
  old.pgBin = joinPath({programs, "bin"});
  old.pgLib = joinPath({programs, "lib"});
  old.pgShare = joinPath({programs, "share"});
  old.psql = joinPath({old.pgBin, "psql"});
  old.initdb = joinPath({old.pgBin, "initdb"});
  old.pgctl = joinPath({old.pgBin, "pg_ctl"});
  old.postgres = joinPath({old.pgBin, "postgres"});
  return old;
}

Status removeTree(const std::string& path) {
  std::error_code failure;
  std::filesystem::remove_all(path, failure);
  if (failure) return makeError("remove " + path + ": " + failure.message());
  return syncDirectory(dirName(path));
}

// Stops a server that runs on the cluster with the given programs' pg_ctl.
void stopServerOn(const std::string& cluster, const layout& programs) {
  if (clusterServerPid(cluster) == 0) return;
  logLine("stopping the server on " + cluster + " before the upgrade");
  (void)runCommand(Command{.program = programs.pgctl,
                           .args = {"-D", cluster, "stop", "-m", "fast"},
                           .env = pgEnv(programs),
                           .dir = programs.pgBin});
}

bool isUpgradeWorker(pid_t pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  auto name = readFile("/proc/" + std::to_string(pid) + "/comm");
  return name && trimSpace(*name) == "pg_upgrade";
}

// A pg_upgrade that outlived the hub that started it (the hub alone was
// killed) must end before its folders are removed.
void endWorker(pid_t pid) {
  if (!isUpgradeWorker(pid)) return;
  logLine("ending pg_upgrade " + std::to_string(pid) + " of an interrupted upgrade");
  ::kill(pid, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + WORKER_END_WAIT;
  while (isUpgradeWorker(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
}

// Undoes an upgrade that had not finished its new cluster: the old cluster
// was never changed; whatever pg_upgrade left running is stopped and the new
// folder removed.
Status undoBuilding(const upgradeRecord& record, const layout& l) {
  endWorker(record.worker);
  stopServerOn(clusterDir(l), programsLayout(l, record.oldPrograms));
  stopServerOn(upgradingDir(l), l);
  if (auto removed = removeTree(upgradingDir(l)); !removed) return removed;
  if (auto removed = removeTree(workDir(l)); !removed) return removed;
  logLine("an interrupted upgrade of the cluster was undone; the cluster is as it was");
  return removeUpgradeRecord(l.data);
}

// The two renames of the exchange, each done at most once whatever the
// moment of an earlier interruption.
Status exchangeFolders(upgradeRecord record, const layout& l) {
  std::string cluster = clusterDir(l);
  std::string old = oldClusterDir(l.data, record.fromMajor);
  std::string fresh = upgradingDir(l);
  if (isDir(fresh)) {
    if (isDir(cluster) && !isDir(old)) {
      if (auto moved = renameDurably(cluster, old); !moved) return moved;
    }
    if (isDir(cluster)) return makeError("both " + cluster + " and " + old + " exist");
    if (auto moved = renameDurably(fresh, cluster); !moved) return moved;
  }
  (void)removeTree(workDir(l));
  record.step = upgradeStep::upgraded;
  record.worker = 0;
  record.upgradedAt = now();
  if (auto written = writeUpgradeRecord(l.data, record); !written) return written;
  logLine("the cluster is now PostgreSQL " + std::to_string(record.toMajor) +
          "; the old one stays in " + old);
  return success();
}

// Puts the kept cluster back for an older tree; the upgraded one never served
// the clinic and is removed.
Status undoUpgrade(upgradeRecord record, const layout& l) {
  record.step = upgradeStep::undoing;
  if (auto written = writeUpgradeRecord(l.data, record); !written) return written;
  std::string cluster = clusterDir(l);
  std::string old = oldClusterDir(l.data, record.fromMajor);
  std::string aside = upgradingDir(l);
  if (isDir(old)) {
    if (isDir(cluster)) {
      if (auto moved = renameDurably(cluster, aside); !moved) return moved;
    }
    if (auto moved = renameDurably(old, cluster); !moved) return moved;
  }
  if (auto removed = removeTree(aside); !removed) return removed;
  if (auto removed = removeTree(record.oldPrograms); !removed) return removed;
  logLine("the cluster of PostgreSQL " + std::to_string(record.fromMajor) +
          " kept before the upgrade is in use again");
  return removeUpgradeRecord(l.data);
}

// Finishes or undoes what the record says was under way.
Status resumeRecorded(const upgradeRecord& record, const layout& l) {
  switch (record.step) {
    case upgradeStep::building:
      return undoBuilding(record, l);
    case upgradeStep::exchanging:
      return exchangeFolders(record, l);
    case upgradeStep::undoing:
      return undoUpgrade(record, l);
    case upgradeStep::waitingForSpace:
      return removeUpgradeRecord(l.data);
    case upgradeStep::upgraded:
      return success();
  }
  return success();
}

Status refuse(Error error, std::string_view text, std::string* deskText) {
  *deskText = std::string(text);
  return error;
}

// The programs of the old major, checked to be what they claim.
Status checkPrograms(const std::string& programs, int major, const layout& l) {
  for (const char* part : {"bin/postgres", "bin/pg_ctl", "lib", "share"}) {
    std::string path = joinPath({programs, part});
    if (!isFile(path) && !isDir(path)) {
      return makeError("PostgreSQL " + std::to_string(major) + "'s programs are missing: " + path +
                       " (the update keeps bin, lib and share there for the upgrade)");
    }
  }
  auto found = programsMajor(joinPath({programs, "bin"}), l);
  if (!found) return found.error();
  if (*found != major) {
    return makeError("PostgreSQL " + std::to_string(major) + "'s programs are missing: " +
                     programs + " holds PostgreSQL " + std::to_string(*found));
  }
  return success();
}

// The copy's progress, from the new cluster's size against the old one's,
// shown every second while pg_upgrade runs.
class copyProgress {
 public:
  copyProgress(std::function<void(const std::string&)> show, std::string dir, std::uint64_t total)
      : thread_([this, show = std::move(show), dir = std::move(dir), total] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            lock.unlock();
            auto size = treeBytes(dir);
            if (size && show) show(copyDetail(*size, total));
            lock.lock();
            wake_.wait_for(lock, PROGRESS_INTERVAL, [this] { return done_; });
          }
        }) {}
  ~copyProgress() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  copyProgress(const copyProgress&) = delete;
  copyProgress& operator=(const copyProgress&) = delete;

  static std::string copyDetail(std::uint64_t done, std::uint64_t total) {
    int percent = total == 0 ? 0 : static_cast<int>(done * PERCENT / total);
    percent = std::min(percent, PERCENT_BEFORE_DONE);
    std::string text(UPGRADE_COPY_DETAIL);
    text.replace(text.find("%d%%"), 4, std::to_string(percent) + "%");
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// One run of pg_upgrade, its process number in the record while it runs.
Status runPgUpgrade(std::vector<std::string> args, upgradeRecord* record, const layout& l,
                    const std::string& what) {
  EnvList env = pgEnv(l);
  env.push_back("PGPASSFILE=" + joinPath({workDir(l), PASSWORD_FILE_NAME}));
  Command command{.program = joinPath({l.pgBin, "pg_upgrade"}),
                  .args = std::move(args),
                  .env = std::move(env),
                  .dir = workDir(l)};
  std::string output;
  Status ended =
      runCollectingOutput(std::move(command), &output, childOutput(), [record, &l](pid_t pid) {
        record->worker = pid;
        (void)writeUpgradeRecord(l.data, *record);
      });
  record->worker = 0;
  if (ended) return ended;
  Error error = wrap(what, ended.error());
  std::string text(trimSpace(output));
  if (!text.empty()) error.text += ": " + lastLines(text, UPGRADE_ERROR_LINES);
  return error;
}

Command oldProgram(const layout& old, const char* name, std::vector<std::string> args) {
  EnvList env = pgEnv(old);
  // The cluster's state is read in PostgreSQL's own words, whatever the
  // computer's language.
  env.push_back("LC_ALL=C");
  return Command{.program = joinPath({old.pgBin, name}),
                 .args = std::move(args),
                 .env = std::move(env),
                 .dir = old.pgBin};
}

// Whether the old programs' pg_controldata says the cluster was shut down
// cleanly.
Result<bool> shutDownCleanly(const std::string& cluster, const layout& old) {
  auto facts = runCapture(oldProgram(old, "pg_controldata", {"-D", cluster}));
  if (!facts) return wrap("pg_controldata", facts.error());
  std::string_view text = *facts;
  size_t at = text.find(CLUSTER_STATE_LINE);
  if (at == std::string_view::npos) return makeError("pg_controldata: no cluster state");
  std::string_view rest = text.substr(at + std::string_view(CLUSTER_STATE_LINE).size());
  return trimSpace(rest.substr(0, rest.find('\n'))) == CLEAN_CLUSTER_STATE;
}

// A cluster that a kill or a power cut stopped (the clinic's own server, or
// the old server of an interrupted upgrade) must replay its log before
// pg_upgrade reads it, and a lock file left behind (also by a clean stop
// whose removal of it a cut undid) makes pg_upgrade start the server without
// its socket folder, in the old programs' default one, which is not the hub
// user's to write: the hub starts it once on the private socket folder and
// stops it cleanly.
Status recoverOldCluster(const std::string& cluster, const layout& old,
                         const std::string& sockets) {
  auto clean = shutDownCleanly(cluster, old);
  if (!clean) return wrap("recovery", clean.error());
  if (*clean && !isFile(joinPath({cluster, "postmaster.pid"}))) return success();
  logLine("the cluster's server did not stop cleanly: it replays its log before the upgrade");
  std::string log = joinPath({sockets, "recovery.log"});
  std::string options = "-p " + std::to_string(RECOVERY_PORT) +
                        " -c listen_addresses= -c unix_socket_directories='" + sockets + "'";
  Status started = runCommand(oldProgram(
      old, "pg_ctl",
      {"-D", cluster, "-w", "-t", RECOVERY_WAIT_SECONDS, "-l", log, "-o", options, "start"}));
  if (started) started = runCommand(oldProgram(old, "pg_ctl", {"-D", cluster, "-w", "-m", "fast", "stop"}));
  if (started) return success();
  Error error = wrap("recovery", started.error());
  auto told = readFile(log);
  if (told && !trimSpace(*told).empty()) error.text += ": " + lastLines(*told, RECOVERY_LOG_LINES);
  return error;
}

// The new cluster, made by the tree's initdb with the hub's options and the
// database secret as the password of `postgres`.
Status makeNewCluster(const layout& l, const std::string& secret) {
  std::string fresh = upgradingDir(l);
  if (auto made = makeDirs(fresh, CLUSTER_DIR_MODE); !made) return made;
  std::string passwordFile = joinPath({workDir(l), INITDB_PASSWORD_FILE_NAME});
  if (auto written = writePrivateFile(passwordFile, secret); !written) return written;
  Status created = runInitdb(fresh, l, passwordFile);
  ::unlink(passwordFile.c_str());
  return created;
}

// The upgrade proper: the record says "building" until the new cluster is
// complete; any failure removes the new folder and leaves the old cluster.
Status buildAndExchange(upgradeRecord record, const layout& l, const upgradeHooks& hooks,
                        std::uint64_t oldSize) {
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  if (auto written = writeUpgradeRecord(l.data, record); !written) return written;
  if (auto made = makeDirs(workDir(l), CLUSTER_DIR_MODE); !made) return made;
  if (auto written = writePrivateFile(joinPath({workDir(l), PASSWORD_FILE_NAME}),
                                      passwordFileLine("postgres", *secret));
      !written) {
    return written;
  }
  // pg_upgrade's own servers read the old cluster's rules: the sealed ones.
  if (auto sealed = writeSealedRules(l); !sealed) return sealed;
  if (auto made = makeNewCluster(l, *secret); !made) return made;

  std::string mode = canCloneIn(l.data) ? "--clone" : "--copy";
  socketFolder sockets;
  if (sockets.path().empty()) return makeError(errnoText("mkdtemp", textSetting("TMPDIR"), errno));
  std::vector<std::string> args = {"-b", joinPath({record.oldPrograms, "bin"}),
                                   "-B", l.pgBin,
                                   "-d", clusterDir(l),
                                   "-D", upgradingDir(l),
                                   "-U", "postgres",
                                   "-s", sockets.path(),
                                   mode};
  if (auto recovered = recoverOldCluster(clusterDir(l), programsLayout(l, record.oldPrograms),
                                         sockets.path());
      !recovered) {
    return recovered;
  }
  std::vector<std::string> check = args;
  check.push_back("--check");
  if (auto checked = runPgUpgrade(check, &record, l, "pg_upgrade --check"); !checked) {
    return checked;
  }
  logLine("upgrading the cluster from PostgreSQL " + std::to_string(record.fromMajor) + " to " +
          std::to_string(record.toMajor) + " with pg_upgrade " + mode);
  {
    copyProgress progress(hooks.progress, upgradingDir(l), oldSize);
    if (auto upgraded = runPgUpgrade(args, &record, l, "pg_upgrade"); !upgraded) return upgraded;
  }
  // pg_upgrade syncs the new cluster and then starts and stops its server
  // once more, with fsync off, to set the WAL level: the cluster is made
  // durable here, before the record vouches for it.
  if (auto synced = syncTree(upgradingDir(l)); !synced) return synced;
  record.step = upgradeStep::exchanging;
  if (auto written = writeUpgradeRecord(l.data, record); !written) return written;
  return exchangeFolders(record, l);
}

Status upgradeCluster(int from, int to, const layout& l, const upgradeHooks& hooks,
                      std::string* deskText) {
  std::string programs = keptProgramsDir(l.data, from);
  if (auto present = checkPrograms(programs, from, l); !present) {
    return refuse(present.error(), UPGRADE_NO_PROGRAMS_TEXT, deskText);
  }
  stopServerOn(clusterDir(l), programsLayout(l, programs));
  auto oldSize = treeBytes(clusterDir(l));
  if (!oldSize) return refuse(oldSize.error(), UPGRADE_FAILED_TEXT, deskText);
  std::uint64_t before = hooks.roomBeforeUpgrade ? hooks.roomBeforeUpgrade(*oldSize) : 0;
  std::uint64_t needed = *oldSize + UPGRADE_SPACE_MARGIN + before;
  auto free = freeBytes(l.data);
  if (!free) return refuse(free.error(), UPGRADE_FAILED_TEXT, deskText);
  if (*free < needed) {
    (void)writeUpgradeRecord(l.data, upgradeRecord{.step = upgradeStep::waitingForSpace,
                                                   .fromMajor = from,
                                                   .toMajor = to,
                                                   .oldPrograms = programs,
                                                   .neededBytes = needed});
    std::string counted =
        before == 0 ? "" : " (" + std::to_string(before) + " of them for the backup before it)";
    return refuse(makeError("the upgrade needs " + std::to_string(needed) + " bytes free in " +
                            l.data + " and " + std::to_string(*free) + " are" + counted),
                  UPGRADE_NO_SPACE_TEXT, deskText);
  }
  if (hooks.beforeUpgrade) {
    if (auto ready = hooks.beforeUpgrade(programsLayout(l, programs)); !ready) {
      return refuse(ready.error(), UPGRADE_FAILED_TEXT, deskText);
    }
  }
  if (hooks.progress) hooks.progress(std::string(UPGRADE_CHECK_DETAIL));
  (void)removeTree(upgradingDir(l));
  (void)removeTree(workDir(l));
  upgradeRecord record{
      .step = upgradeStep::building, .fromMajor = from, .toMajor = to, .oldPrograms = programs};
  Status upgraded = buildAndExchange(record, l, hooks, *oldSize);
  if (upgraded) return upgraded;
  // Whatever was made beside the old cluster goes; the old one is in use.
  auto now = readUpgradeRecord(l.data);
  if (now && *now && (*now)->step == upgradeStep::building) (void)undoBuilding(**now, l);
  return refuse(upgraded.error(), UPGRADE_FAILED_TEXT, deskText);
}

}  // namespace

std::string keptProgramsDir(const std::string& dataDir, int major) {
  return joinPath({dataDir, "postgresql-" + std::to_string(major)});
}

std::string oldClusterDir(const std::string& dataDir, int major) {
  return joinPath({dataDir, "pg-old-" + std::to_string(major)});
}

Status matchClusterToTree(const layout& l, const upgradeHooks& hooks, std::string* deskText) {
  deskText->clear();
  auto record = readUpgradeRecord(l.data);
  if (!record) return record.error();
  if (*record) {
    if (auto resumed = resumeRecorded(**record, l); !resumed) {
      return refuse(resumed.error(), UPGRADE_FAILED_TEXT, deskText);
    }
  }
  std::string cluster = clusterDir(l);
  if (!isFile(joinPath({cluster, "global", "pg_control"}))) return success();
  // Versions that cannot be read are left to the server's own start, which
  // refuses a cluster it cannot open and says why in postgres.log.
  auto have = clusterMajor(cluster);
  auto want = have ? treeMajor(l) : Result<int>(have.error());
  if (!want) {
    logLine("the PostgreSQL versions cannot be compared: " + want.error().text);
    return success();
  }
  if (*have == *want) return success();
  if (*have < *want) return upgradeCluster(*have, *want, l, hooks, deskText);

  // A newer cluster: put back the one an upgrade from this major kept, when
  // the upgraded one never served the clinic.
  auto again = readUpgradeRecord(l.data);
  if (again && *again && (*again)->step == upgradeStep::upgraded && (*again)->fromMajor == *want &&
      (*again)->toMajor == *have && (*again)->runningSince == 0 &&
      isDir(oldClusterDir(l.data, *want))) {
    return undoUpgrade(**again, l);
  }
  return refuse(makeError("the cluster is PostgreSQL " + std::to_string(*have) +
                          " and the installation's server " + std::to_string(*want) +
                          ": a newer cluster is never opened by an older server"),
                NEWER_CLUSTER_TEXT, deskText);
}

}  // namespace zorvin
