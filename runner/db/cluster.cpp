/*
 * Creates, starts, finds and stops the PostgreSQL server through its own tools, initdb and pg_ctl.
 * startPostgres() is the main path: files on disk decide whether runInitdb() is needed, then
 * pg_ctl tells whether the server already runs. postmasterPid() reads the server's process id from
 * its pid file, since the server outlives the pg_ctl that started it.
 */
#include "db/cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "core/children.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "db/pgenv.h"

namespace zorvin {
namespace {

// PostgreSQL refuses to start on a data directory that other users can write to or that everyone
// can read.
constexpr mode_t CLUSTER_DIR_MODE = 0700;
constexpr const char* LOOPBACK = "127.0.0.1";

// Runs the command with both output streams on one pipe, copying every chunk
// first to childOutput, then into `capture`. One pipe keeps whole writes of the
// two streams in the order the child made them.
Status runTee(Command command, std::string* capture) {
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
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)writeAll(childOutput(), std::string_view(buffer, static_cast<size_t>(n)));
    capture->append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return waitProcess(*pid);
}

Command pgctl(const layout& l, std::vector<std::string> args) {
  return Command{.program = l.pgctl, .args = std::move(args), .env = pgEnv(l), .dir = l.pgBin};
}

}  // namespace

std::string clusterDir(const layout& l) {
  return joinPath({l.data, "pg"});
}

Status startPostgres(int port, const layout& l) {
  std::string dir = clusterDir(l);
  struct stat st {};
  if (::stat(joinPath({dir, "PG_VERSION"}).c_str(), &st) != 0) {
    if (auto made = makeDirs(dir, CLUSTER_DIR_MODE); !made) return made;
    if (auto created = runInitdb(dir, l); !created) return created;
  }

  // "status" succeeds only when a server runs on this directory. Such a server keeps the port it
  // was started with: `port` is not used and not waited for here, and a failed reload is ignored.
  if (runCommand(pgctl(l, {"-D", dir, "status"}))) {
    (void)runCommand(pgctl(l, {"-D", dir, "reload"}));
    return success();
  }

  std::string options =
      "-p " + std::to_string(port) + " -k " + tempDir() + " -c listen_addresses=" + LOOPBACK;
  Command start =
      pgctl(l, {"-D", dir, "-l", joinPath({l.data, "postgres.log"}), "-o", options, "start"});
  start.outputFd = childOutput();
  if (auto started = runCommand(start); !started) return wrap("postgres", started.error());
  return waitTCP(LOOPBACK, port, POSTGRES_START_LIMIT);
}

pid_t postmasterPid(const layout& l) {
  auto text = readFile(joinPath({clusterDir(l), "postmaster.pid"}));
  if (!text) return 0;
  std::string_view first = *text;
  first = first.substr(0, first.find('\n'));
  pid_t pid = 0;
  auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), pid);
  // The whole line must be a number above 1: "4711" gives 4711, while "4711x", "-4711" and an
  // empty line give 0. Callers may pass the result to kill(), where 0 and negative values address
  // groups of processes.
  return error == std::errc() && end == first.data() + first.size() && pid > 1 ? pid : 0;
}

Status runInitdb(const std::string& dir, const layout& l) {
  Command initdb{.program = l.initdb,
                 .args = {"-D", dir, "-U", "postgres", "--encoding=UTF8", "--auth-host=trust", "-L",
                          l.pgShare, "--locale=C", "--auth-local=trust"},
                 .env = pgEnv(l),
                 .dir = l.pgBin};
  std::string capture;
  Status status = runTee(std::move(initdb), &capture);
  if (status) return status;
  Error error = wrap("initdb", status.error());
  // Trimmed first, so a trailing line break does not use up one of the lines as an empty piece.
  std::string output(trimSpace(capture));
  if (!output.empty()) error.text += ": " + lastLines(output, INITDB_ERROR_LINES);
  return error;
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

// Fast mode ends open sessions instead of waiting for the clients to leave.
void stopCluster(const layout& l) {
  Command stop{.program = l.pgctl,
               .args = {"-D", clusterDir(l), "stop", "-m", "fast"},
               .env = pgEnv(l),
               .dir = l.pgBin};
  (void)runCommand(stop);
}

}  // namespace zorvin
