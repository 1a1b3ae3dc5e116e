/*
 * Builds the command lines for PostgreSQL's client programs and counts a database's rows through a
 * psql kept open on two pipes. countRows shows the whole path: pgCommand makes the command,
 * psqlSession::open starts it, ask sends rowCountQuery and reads up to an end mark, close waits
 * for psql to end, and parseRowCounts turns the lines into a map. A session owns its process and
 * both pipe ends until close or the destructor gives them up.
 */
#include "backup/pg_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "db/pgenv.h"

namespace zorvin {
namespace {

constexpr const char* END_MARK = "--zorvin-end-of-answer--";
constexpr size_t READ_CHUNK = 4096;
#ifndef __APPLE__
constexpr const char* IONICE_CLASS = "2";  // best effort
constexpr const char* IONICE_LEVEL = "7";  // its lowest level
#endif

// A pipe whose ends close on exec (macOS has no pipe2).
Status makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return makeError(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return success();
}

// The views point into `text`, which must outlive them. "a\nb" and "a\nb\n" both give two lines;
// an empty line in the middle is kept.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// Wraps the command instead of changing the hub's own priority. Off macOS, "pg_dump -d x" becomes
// "nice -n <niceness> ionice -c 2 -n 7 pg_dump -d x"; macOS gets only the nice part.
Command lowPriority(Command command) {
  std::vector<std::string> args = {"-n", std::to_string(BACKUP_NICENESS)};
#ifndef __APPLE__
  args.insert(args.end(), {"ionice", "-c", IONICE_CLASS, "-n", IONICE_LEVEL});
#endif
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.program = "nice";
  command.args = std::move(args);
  return command;
}

Command pgCommand(const layout& l, std::string_view program, const pgServer& server,
                  const std::string& database, const std::string& secret,
                  std::vector<std::string> args) {
  std::vector<std::string> all = {"-h", server.host, "-p", std::to_string(server.port), "-U",
                                  "postgres"};
  // pg_dumpall names its database with -l, the others with -d.
  all.insert(all.end(), {program == "pg_dumpall" ? "-l" : "-d", database});
  all.insert(all.end(), args.begin(), args.end());
  Command command{.program = joinPath({l.pgBin, std::string(program)}),
                  .args = std::move(all),
                  .env = pgEnvWithPassword(l, secret),
                  .dir = l.pgBin};
  // Limits only connecting, in seconds; a long dump or query is not cut off by it.
  command.env->push_back("PGCONNECT_TIMEOUT=10");
  return server.background ? lowPriority(std::move(command)) : command;
}

std::string rowCountQuery() {
  // Ordinary tables of every schema but the system's, extension members
  // excluded as pg_dump leaves them out.
  return "SELECT string_agg(format('SELECT %L || ''|'' || count(*) FROM %I.%I', "
         "n.nspname || '.' || c.relname, n.nspname, c.relname), ' UNION ALL ') "
         "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
         "WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
         "AND n.nspname NOT LIKE 'pg_toast%' AND NOT EXISTS (SELECT 1 FROM pg_depend d "
         "WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype = 'e') "
         "HAVING count(*) > 0 \\gexec\n";
}

Result<std::map<std::string, std::uint64_t>> parseRowCounts(std::string_view lines) {
  std::map<std::string, std::uint64_t> counts;
  for (std::string_view line : splitLines(lines)) {
    if (line.empty()) continue;
    // The last bar is the separator, since a table's name may hold one: "public.a|b|12" gives
    // "public.a|b" with 12 rows.
    auto bar = line.rfind('|');
    std::uint64_t rows = 0;
    std::string_view digits = bar == std::string_view::npos ? "" : line.substr(bar + 1);
    bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!number || bar == 0) return makeError("row counts: bad line \"" + std::string(line) + "\"");
    for (char c : digits) rows = rows * 10 + static_cast<std::uint64_t>(c - '0');
    counts[std::string(line.substr(0, bar))] = rows;
  }
  return counts;
}

Result<psqlSession> psqlSession::open(Command psql) {
  int toChild[2];
  int fromChild[2];
  if (Status made = makePipe(toChild); !made) return made.error();
  if (Status made = makePipe(fromChild); !made) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return made.error();
  }
  // -X skips the user's psqlrc, and -A, -t and -q leave bare rows without alignment, headers or
  // notices of success. ON_ERROR_STOP makes psql end at the first SQL error, which ask sees as the
  // end of the output.
  psql.args.insert(psql.args.end(), {"-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1"});
  psql.inputFd = toChild[0];
  psql.outputFd = fromChild[1];
  // The child's pipe ends are closed here whether or not the start worked. Were the write end of
  // its output left open, ask would wait forever after psql had ended.
  auto pid = spawnProcess(psql);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (!pid) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return pid.error();
  }
  return psqlSession(*pid, toChild[1], fromChild[0]);
}

// Leaves -1 in the source, so its destructor neither kills psql nor closes the pipes now owned
// here.
psqlSession::psqlSession(psqlSession&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      read_(std::move(other.read_)) {}

psqlSession::~psqlSession() {
  // A pid is left only when close was not called. Killing first keeps the wait inside close from
  // hanging on a long query.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)close();
  }
}

Result<std::string> psqlSession::ask(std::string_view statements) {
  std::string sent(statements);
  // The newline puts \echo on its own line. It does not run a pending query, so the statements
  // must end with a semicolon or a command such as \gexec.
  sent += "\n\\echo " + std::string(END_MARK) + "\n";
  // SIGPIPE is ignored by the hub: a psql that ended gives EPIPE here.
  if (!writeAll(input_, sent)) return makeError(std::string("psql: ") + std::strerror(errno));
  std::string mark = std::string(END_MARK) + "\n";
  for (;;) {
    auto at = read_.find(mark);
    // The mark counts only at the start of a line. With "public.t|3\n" before it, it is found at
    // 11, and those 11 characters are the answer; what follows the mark stays in read_ for the
    // next ask.
    if (at != std::string::npos && (at == 0 || read_[at - 1] == '\n')) {
      std::string answer = read_.substr(0, at);
      read_.erase(0, at + mark.size());
      return answer;
    }
    char buffer[READ_CHUNK];
    ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return makeError("psql: " + std::string(trimSpace(read_)));
    read_.append(buffer, static_cast<size_t>(n));
  }
}

Status psqlSession::close() {
  // Closing the input is what tells psql to finish, so it must come before the wait. Each value
  // becomes -1, which makes a second call succeed without doing anything.
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  if (output_ >= 0) ::close(std::exchange(output_, -1));
  if (pid_ <= 0) return success();
  return waitProcess(std::exchange(pid_, -1));
}

Result<std::map<std::string, std::uint64_t>> countRows(const layout& l, const pgServer& server,
                                                      const std::string& database,
                                                      const std::string& secret) {
  auto session = psqlSession::open(pgCommand(l, "psql", server, database, secret, {}));
  if (!session) return session.error();
  auto lines = session->ask(rowCountQuery());
  if (!lines) return lines.error();
  // psql's exit status is checked before the counts are used, so a failing end discards the answer
  // already read.
  if (Status closed = session->close(); !closed) return wrap("psql", closed.error());
  return parseRowCounts(*lines);
}

}  // namespace zorvin
