#include "db/postmaster.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#else
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace zorvin {
namespace {

// The lock's lines that a running server has written: pid, cluster, start
// time, port, socket folder, TCP address, shared memory key, status.
constexpr size_t COMPLETE_LOCK_LINES = 8;
constexpr size_t PORT_LINE = 3;
constexpr size_t ADDRESS_LINE = 5;

struct processFacts {
  std::string program;  // the executable's path
  std::string workDir;  // the working directory's path
};

#ifdef __APPLE__
bool isZombie(pid_t pid) {
  proc_bsdinfo info{};
  return proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) == sizeof info &&
         info.pbi_status == SZOMB;
}

std::optional<processFacts> factsOf(pid_t pid) {
  char program[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(pid, program, sizeof program) <= 0) return std::nullopt;
  proc_vnodepathinfo paths{};
  if (proc_pidinfo(pid, PROC_PIDVNODEPATHINFO, 0, &paths, sizeof paths) != sizeof paths) {
    return std::nullopt;
  }
  return processFacts{program, paths.pvi_cdir.vip_path};
}
#else
std::optional<std::string> linkTarget(const std::string& path) {
  char target[PATH_MAX];
  // readlink adds no terminating zero; its return value is the only length there is.
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

bool isZombie(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state follows the command name, which is in parentheses.
  size_t close = stat->rfind(')');
  // The command name may itself contain parentheses, hence the last one: in "7 (a) Z) S 1" it is
  // followed by " S", while the first would make the process look like a zombie.
  return close != std::string::npos && stat->compare(close, 3, ") Z") == 0;
}

std::optional<processFacts> factsOf(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  auto program = linkTarget(proc + "/exe");
  auto workDir = linkTarget(proc + "/cwd");
  if (!program || !workDir) return std::nullopt;
  return processFacts{*program, *workDir};
}
#endif

}  // namespace

std::optional<pid_t> serverLockPid(const std::string& clusterDir) {
  auto text = readFile(joinPath({clusterDir, "postmaster.pid"}));
  if (!text) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(text->c_str(), &end, 10);
  // Without digits `end` stays at the start. Zero and negative numbers are refused because kill()
  // takes them for groups of processes.
  if (end == text->c_str() || pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<serverListening> serverLockListening(const std::string& clusterDir) {
  auto text = readFile(joinPath({clusterDir, "postmaster.pid"}));
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream stream(*text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  if (lines.size() < COMPLETE_LOCK_LINES) return std::nullopt;
  std::string_view portText = trimSpace(lines[PORT_LINE]);
  int port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (error != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
  return serverListening{port, std::string(trimSpace(lines[ADDRESS_LINE]))};
}

bool isClusterServer(pid_t pid, const std::string& clusterDir) {
  auto facts = factsOf(pid);
  // The system reports a working directory with its symlinks resolved, so the cluster's path must
  // be resolved too before the two can be equal.
  auto cluster = resolveSymlinks(clusterDir);
  if (!facts || !cluster) return false;
  // Linux marks an executable replaced since the start " (deleted)".
  std::string name = baseName(facts->program);
  bool postgres = name == "postgres" || name == "postgres (deleted)";
  return postgres && facts->workDir == *cluster;
}

pid_t clusterServerPid(const std::string& clusterDir) {
  auto pid = serverLockPid(clusterDir);
  return pid && isClusterServer(*pid, clusterDir) ? *pid : 0;
}

bool lockNamesAnotherProcess(const std::string& clusterDir) {
  auto pid = serverLockPid(clusterDir);
  // A server killed a moment ago may linger as a zombie until it is reaped:
  // that is no other process, and pg_ctl waits for it to go.
  bool alive = pid && (::kill(*pid, 0) == 0 || errno == EPERM) && !isZombie(*pid);
  // EPERM above still proves that the process exists. If its facts cannot be read, isClusterServer
  // is false and the process counts as another one.
  return alive && !isClusterServer(*pid, clusterDir);
}

}  // namespace zorvin
