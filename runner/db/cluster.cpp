#include "db/cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/children.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "db/hba.h"
#include "db/pgenv.h"
#include "db/postmaster.h"
#include "db/private_file.h"
#include "db/secret.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

constexpr mode_t CLUSTER_DIR_MODE = 0700;
constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* INITDB_PASSWORD_FILE = ".initdb-password";
// PostgreSQL's control file is always this long.
constexpr off_t CONTROL_FILE_SIZE = 8192;
constexpr mode_t MADE_MARKER_MODE = 0600;
// Written by every server start, never by initdb: a cluster without the
// hub's marker that has one was made, and started, by an older hub.
constexpr const char* SERVER_OPTIONS_FILE = "postmaster.opts";
// The durability settings a server of the clinic keeps on, whatever its
// configuration says.
constexpr std::array<const char*, 3> DURABILITY_SETTINGS = {"fsync", "full_page_writes",
                                                            "synchronous_commit"};
constexpr const char* DAMAGED_CLUSTER_DESK_TEXT =
    "ملفات قاعدة البيانات على هذا الجهاز تالفة، ولم يغيّرها Zorvin حتى لا تضيع بيانات العيادة. "
    "لا تحذف شيئًا، واتصل بالدعم الفني لاستعادة البيانات من آخر نسخة احتياطية.";
constexpr const char* SERVER_LOG_OPTIONS =
    " -c logging_collector=on -c log_directory=.. -c log_filename=postgres.log"
    " -c log_rotation_age=0 -c log_rotation_size=0";
// How long "pg_ctl logrotate" may take.
constexpr auto LOG_ROTATE_LIMIT = 5s;
// How often a stop looks whether the server has gone.
constexpr auto SERVER_GONE_POLL = 50ms;
// How long a login may take to authenticate: a login left unfinished holds
// one of the server's connection slots until then (PostgreSQL's default is a
// minute), and enough of them keep everyone out, the hub included.
constexpr const char* AUTHENTICATION_TIMEOUT = "10s";

// The server this process started or found running, remembered so that a
// stop reaches it whatever "postmaster.pid" says by then; 0 when none.
std::atomic<pid_t> startedServer{0};

Command pgctl(const layout& l, std::vector<std::string> args) {
  return Command{.program = l.pgctl, .args = std::move(args), .env = pgEnv(l), .dir = l.pgBin};
}

// Gives the directory permission 0700 whatever it had; a missing one is
// created later with that permission.
Status keepPrivate(const std::string& dir) {
  if (::chmod(dir.c_str(), CLUSTER_DIR_MODE) == 0 || errno == ENOENT) return success();
  return makeError(errnoText("chmod", dir, errno));
}

bool hasEntries(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(stream);
  return found;
}

// Whether the file holds more than zeros: a cut can leave a file of its full
// size whose data never reached the drive.
bool holdsData(std::string_view content) {
  return content.find_first_not_of('\0') != std::string_view::npos;
}

// What is wrong with the files a server needs first; empty when they are
// whole. The configuration counts only for a cluster not known to be made:
// a server starts with an empty one.
std::string damageOf(const std::string& dir, bool withConfiguration) {
  auto control = readFile(joinPath({dir, "global", "pg_control"}));
  if (!control) return "global/pg_control is missing";
  if (static_cast<off_t>(control->size()) != CONTROL_FILE_SIZE || !holdsData(*control)) {
    return "global/pg_control is empty or damaged";
  }
  auto version = readFile(joinPath({dir, "PG_VERSION"}));
  if (!version || trimSpace(*version).empty() || !holdsData(*version)) {
    return "PG_VERSION is empty or damaged";
  }
  auto configuration = readFile(joinPath({dir, "postgresql.conf"}));
  if (withConfiguration && (!configuration || !holdsData(*configuration))) {
    return "postgresql.conf is empty or damaged";
  }
  return "";
}

Status markMade(const std::string& dir) {
  return writeFile(joinPath({dir, CLUSTER_MADE_MARKER}), "", MADE_MARKER_MODE);
}

// A cluster the hub made is never moved or made again, whatever happened to
// it: the person at the computer is told, and its files stay as they are.
Error damagedCluster(const std::string& dir, const std::string& damage) {
  Error error = makeError("cluster " + dir + ": " + damage);
  error.deskText = DAMAGED_CLUSTER_DESK_TEXT;
  return error;
}

// A password file that an interrupted initdb left behind holds the secret.
void removeInitdbPasswordFile(const layout& l) {
  std::string path = joinPath({l.data, INITDB_PASSWORD_FILE});
  if (::unlink(path.c_str()) == 0) {
    logLine("removed the password file of an interrupted initdb");
    (void)syncDirectory(l.data);
  }
}

// A configuration's last setting of the name turns it off.
bool turnedOff(const std::string& configuration, std::string_view name) {
  bool off = false;
  std::istringstream lines(configuration);
  for (std::string line; std::getline(lines, line);) {
    std::string_view text = trimSpace(std::string_view(line).substr(0, line.find('#')));
    if (!text.starts_with(name)) continue;
    std::string_view rest = text.substr(name.size());
    // Another name that starts alike.
    if (!rest.empty() && rest[0] != '=' && rest[0] != ' ' && rest[0] != '\t') continue;
    rest = trimSpace(rest);
    if (rest.starts_with('=')) rest = trimSpace(rest.substr(1));
    std::string value(rest);
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    off = value == "off" || value == "false" || value == "no" || value == "0";
  }
  return off;
}

// The server's options keep the durability settings on; one that a
// configuration file turns off is logged, as someone meant it.
std::string durabilityOptions(const std::string& dir) {
  std::string options;
  for (const char* name : DURABILITY_SETTINGS) {
    for (const char* file : {"postgresql.conf", "postgresql.auto.conf"}) {
      auto configuration = readFile(joinPath({dir, file}));
      if (configuration && turnedOff(*configuration, name)) {
        logLine(std::string(file) + " turns " + name +
                " off; the server keeps it on, or a power cut could damage the clinic's data");
      }
    }
    options += std::string(" -c ") + name + "=on";
  }
#ifdef __APPLE__
  // fsync leaves a commit in the drive's cache on macOS.
  options += " -c wal_sync_method=fsync_writethrough";
#endif
  return options;
}

// A cluster directory that an interrupted initdb left behind cannot start and
// makes initdb refuse the directory; it is kept under a dated name.
Status moveAsideUnfinished(const std::string& dir) {
  if (!hasEntries(dir)) return success();
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  std::string aside = dir + ".unfinished-" + stamp;
  if (::rename(dir.c_str(), aside.c_str()) != 0) {
    return makeError(errnoText("rename", dir, errno));
  }
  if (Status synced = syncDirectory(dirName(dir)); !synced) return synced;
  logLine("moved an unfinished cluster aside to " + aside);
  return success();
}

// A new cluster is sealed from its first moment: initdb gives `postgres` the
// database secret, read from a file only the hub's user can read, which is
// removed again at once.
Status createCluster(const std::string& dir, const layout& l) {
  if (auto moved = moveAsideUnfinished(dir); !moved) return moved;
  if (auto made = makeDirs(dir, CLUSTER_DIR_MODE); !made) return made;
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  std::string passwordFile = joinPath({l.data, INITDB_PASSWORD_FILE});
  if (auto written = writePrivateFile(passwordFile, *secret); !written) return written;
  Status created = runInitdb(dir, l, passwordFile);
  ::unlink(passwordFile.c_str());
  if (!created) return created;
  // initdb synced the cluster before it ended: now it counts as made.
  return markMade(dir);
}

// Makes, adopts or refuses the cluster. One the hub made (its marker is
// durable after initdb's own sync) is used as it is, or refused when damaged;
// one without the marker that a server ran on is an older hub's, adopted;
// any other is unfinished, moved aside and made again.
Status ensureCluster(const std::string& dir, const layout& l) {
  if (isFile(joinPath({dir, CLUSTER_MADE_MARKER}))) {
    std::string damage = damageOf(dir, false);
    return damage.empty() ? success() : damagedCluster(dir, damage);
  }
  if (damageOf(dir, true).empty() && isFile(joinPath({dir, SERVER_OPTIONS_FILE}))) {
    return markMade(dir);
  }
  return createCluster(dir, l);
}

// "pg_ctl stop" in the mode, waiting at most `wait` for the server to go.
bool pgctlStop(const layout& l, const char* mode, std::chrono::seconds wait) {
  Command stop =
      pgctl(l, {"-D", clusterDir(l), "stop", "-m", mode, "-t", std::to_string(wait.count())});
  return static_cast<bool>(runCommandWithin(stop, wait + PG_CTL_GRACE));
}

// True once the process is no longer the cluster's server, waiting at most
// `wait` for that.
bool serverGone(pid_t server, const std::string& dir, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!isClusterServer(server, dir)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(SERVER_GONE_POLL);
  }
}

// SIGQUIT makes the server end its backends and itself without writing;
// SIGKILL follows for one that cannot even do that. Each signal goes only to
// the process that is still this cluster's server.
void signalServer(pid_t server, const std::string& dir) {
  for (auto [signal, wait] : {std::pair{SIGQUIT, SERVER_QUIT_WAIT}, {SIGKILL, SERVER_KILL_WAIT}}) {
    if (!isClusterServer(server, dir)) return;
    logLine(std::string("sending ") + (signal == SIGQUIT ? "SIGQUIT" : "SIGKILL") +
            " to the database server, process " + std::to_string(server));
    ::kill(server, signal);
    if (serverGone(server, dir, wait)) return;
  }
}

}  // namespace

std::string clusterDir(const layout& l) {
  return joinPath({l.data, "pg"});
}

Status startPostgres(int port, const layout& l) {
  std::string dir = clusterDir(l);
  if (auto kept = keepPrivate(l.data); !kept) return kept;
  removeInitdbPasswordFile(l);
  if (auto made = ensureCluster(dir, l); !made) return made;
  if (auto kept = keepPrivate(dir); !kept) return kept;
  // Sealed before the server reads them, so that no start ever runs with
  // rules that let a connection in without the secret.
  if (auto sealed = writeSealedRules(l); !sealed) return sealed;

  if (auto pid = serverLockPid(dir); pid && isClusterServer(*pid, dir)) {
    if (runCommand(pgctl(l, {"-D", dir, "status"}))) {
      (void)reloadRules(l);
      startedServer = *pid;
      return success();
    }
  } else if (pid && lockNamesAnotherProcess(dir)) {
    // pg_ctl would signal that process, and the server would refuse to start
    // while it lives.
    logLine("postmaster.pid names process " + std::to_string(*pid) +
            ", which is not this cluster's server: removed");
    ::unlink(joinPath({dir, "postmaster.pid"}).c_str());
  }

  // The server's logging collector writes "postgres.log" in the data
  // directory (the cluster's parent, named relatively, as a path there may
  // hold spaces), so that the hub can rotate it: renamed, then reopened by
  // "pg_ctl logrotate". pg_ctl's "-l" file takes what comes before it runs.
  std::string options = "-p " + std::to_string(port) + " -k " + textSetting("TMPDIR") +
                        " -c listen_addresses=" + LOOPBACK + SERVER_LOG_OPTIONS +
                        " -c authentication_timeout=" + AUTHENTICATION_TIMEOUT +
                        durabilityOptions(dir);
  Command start = pgctl(l, {"-D", dir, "-l", serverLogPath(l), "-o", options, "start"});
  start.outputFd = childOutput();
  if (auto started = runCommand(start); !started) return wrap("postgres", started.error());
  Status answering = waitTCP(LOOPBACK, port, POSTGRES_START_LIMIT);
  if (answering) startedServer = clusterServerPid(dir);
  return answering;
}

Status runInitdb(const std::string& dir, const layout& l, const std::string& passwordFile,
                 bool sync) {
  Command initdb{
      .program = l.initdb,
      .args = {"-D", dir, "-U", "postgres", "--encoding=UTF8", "--auth-host=scram-sha-256", "-L",
               l.pgShare, "--locale=C", "--auth-local=scram-sha-256", "--pwfile=" + passwordFile},
      .env = pgEnv(l),
      .dir = l.pgBin};
  if (!sync) initdb.args.push_back("--no-sync");
  std::string capture;
  Status status = runCollectingOutput(std::move(initdb), &capture, childOutput());
  if (status) return status;
  Error error = wrap("initdb", status.error());
  std::string output(trimSpace(capture));
  if (!output.empty()) error.text += ": " + lastLines(output, INITDB_ERROR_LINES);
  return error;
}

Status runCollectingOutput(Command command, std::string* output, int tee,
                           const std::function<void(pid_t)>& started) {
  int fds[2];
  if (::pipe(fds) != 0) return makeError(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  command.outputFd = fds[1];
  auto pid = spawnProcess(command);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  if (started) started(*pid);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (tee >= 0) (void)writeAll(tee, std::string_view(buffer, static_cast<size_t>(n)));
    output->append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return waitProcess(*pid);
}

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer than n
  // pieces. For "a\nb\nc" and n = 2, `first` is 1 and the result is "b\nc".
  size_t first = pieces.size() > n ? pieces.size() - n : 0;
  std::string result;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (i > first) result += '\n';
    result += pieces[i];
  }
  return result;
}

void stopCluster(const layout& l) {
  std::string dir = clusterDir(l);
  // When "postmaster.pid" no longer names the server the hub started (edited,
  // or written over), pg_ctl would signal the wrong process or none: the
  // server is told to stop fast itself, still checked to be the cluster's.
  pid_t own = startedServer.exchange(0);
  auto locked = serverLockPid(dir);
  if (own > 0 && locked != own && isClusterServer(own, dir)) {
    ::kill(own, SIGINT);
    if (!serverGone(own, dir, CLUSTER_FAST_STOP_LIMIT)) signalServer(own, dir);
    return;
  }
  // pg_ctl would signal whatever process a stale lock names.
  if (lockNamesAnotherProcess(dir)) return;
  pid_t server = clusterServerPid(dir);
  if (pgctlStop(l, "fast", CLUSTER_FAST_STOP_LIMIT) || server == 0) return;
  if (serverGone(server, dir, 0ms)) return;
  logLine("the database did not stop in " + std::to_string(CLUSTER_FAST_STOP_LIMIT.count()) +
          " s; stopping it at once");
  if (pgctlStop(l, "immediate", CLUSTER_IMMEDIATE_STOP_LIMIT) || serverGone(server, dir, 0ms)) {
    return;
  }
  signalServer(server, dir);
}

std::string serverLogPath(const layout& l) {
  return joinPath({l.data, SERVER_LOG_NAME});
}

void rotateServerLog(const layout& l, logLimits limits) {
  std::string path = serverLogPath(l);
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0 || static_cast<size_t>(facts.st_size) <= limits.fileBytes) {
    return;
  }
  if (auto shifted = shiftLogFiles(path, limits.oldFiles); !shifted) {
    logLine("postgres.log: " + shifted.error().text);
    return;
  }
  // The server writes on into the renamed file until it reopens its log.
  std::string dir = clusterDir(l);
  if (clusterServerPid(dir) > 0) {
    (void)runCommandWithin(pgctl(l, {"-D", dir, "logrotate"}), LOG_ROTATE_LIMIT);
  }
}

void endClusterServer(const layout& l) {
  std::string dir = clusterDir(l);
  if (pid_t server = clusterServerPid(dir); server > 0) signalServer(server, dir);
}

}  // namespace zorvin
