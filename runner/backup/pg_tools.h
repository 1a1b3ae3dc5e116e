// The PostgreSQL programs a backup runs, at low priority so that the clinic
// does not stall while they work, and the psql session that counts rows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/spawn.h"
#include "core/layout.h"

namespace zorvin {

// How much lower than the hub the backup's programs run (nice), and the I/O
// class and level they get where the system has them (ionice, best effort,
// lowest level).
inline constexpr int BACKUP_NICENESS = 10;

// Where a PostgreSQL server takes connections: 127.0.0.1 or the folder of
// its socket, and the port.
struct pgServer {
  std::string host;
  int port = 0;
  // The work on it runs beside the clinic, at low priority; a restore's
  // runs while the clinic is stopped, at the hub's own.
  bool background = true;
};

// The program of the layout's PostgreSQL ("pg_dump") run as `postgres` on
// the server's database, with the secret in its environment and, for a
// background server, at low priority; the connection options come first,
// then `args`.
Command pgCommand(const layout& l, std::string_view program, const pgServer& server,
                  const std::string& database, const std::string& secret,
                  std::vector<std::string> args);

// The command run at low priority.
Command lowPriority(Command command);

// The query that gives one "schema.table|rows" line per table of the
// database that pg_dump dumps the rows of.
std::string rowCountQuery();

// The counts of rowCountQuery's lines. Error: "row counts: bad line %q".
Result<std::map<std::string, std::uint64_t>> parseRowCounts(std::string_view lines);

// psql with its input and output on pipes: statements sent, lines read back.
// A failed statement ends it (ON_ERROR_STOP), so a read then gives the text
// it printed.
class psqlSession {
 public:
  // Starts the command (a pgCommand of psql). Error: the spawn's.
  static Result<psqlSession> open(Command psql);
  psqlSession(psqlSession&& other) noexcept;
  psqlSession& operator=(psqlSession&&) = delete;
  ~psqlSession();

  // Sends the statements, then reads every line up to the one that an
  // "\echo" after them prints. Error: "psql: <its output>" when it ended first.
  Result<std::string> ask(std::string_view statements);
  // Ends the input and waits for psql. Error: waitProcess's.
  Status close();

 private:
  psqlSession(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string read_;
};

// The rows of every table of the server's database, counted by psql.
Result<std::map<std::string, std::uint64_t>> countRows(const layout& l, const pgServer& server,
                                                      const std::string& database,
                                                      const std::string& secret);

}  // namespace zorvin
