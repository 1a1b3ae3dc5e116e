/*
 * Builds a PostgreSQL cluster from a backup in a folder of its own and proves it by counting rows.
 * rebuildCluster runs the whole path: initdb, a server on a socket in that folder, then
 * restoreInto for the roles, the database and the count, and last the stop. The server runs with
 * fsync off, so its files are synced only after it has stopped, and only for a restore.
 */
#include "backup/rebuild.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backup/pg_tools.h"
#include "base/durable_file.h"
#include "base/paths.h"
#include "db/cluster.h"
#include "db/pgenv.h"
#include "db/postmaster.h"
#include "db/private_file.h"
#include "db/secret.h"

namespace zorvin {
namespace {

constexpr const char* PASSWORD_FILE = ".initdb-password";
constexpr const char* LOG_FILE = "postgres.log";
constexpr const char* START_WAIT_SECONDS = "60";
// The rebuilding server's settings: nothing synced until the end, one
// connection's work (the restore in one transaction holds a lock on each of
// its objects), room for its index builds.
constexpr const char* BUILD_SERVER_OPTIONS =
    " -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c wal_level=minimal"
    " -c max_wal_senders=0 -c autovacuum=off -c max_connections=10"
    " -c max_locks_per_transaction=4096 -c maintenance_work_mem=256MB";

// A port no one listens on now. The server opens only its socket on it, in
// a folder of its own, so a clash with a later listener cannot happen.
int freePort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The result
  // is 0 when a socket call fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

Command pgctl(const layout& l, std::vector<std::string> args) {
  return Command{.program = l.pgctl, .args = std::move(args), .env = pgEnv(l), .dir = l.pgBin};
}

// Drops the output of a command that succeeds. On a failure its last INITDB_ERROR_LINES lines are
// added to the error, which alone would not tell what the program complained about.
Status runQuiet(Command command) {
  std::string output;
  Status status = runCollectingOutput(std::move(command), &output);
  if (status) return status;
  std::string text = lastLines(output, INITDB_ERROR_LINES);
  return text.empty() ? status : makeError(status.error().text + ": " + text);
}

// Synced, if at all, once the build has ended.
Status createCluster(const std::string& folder, const std::string& secret, const layout& l) {
  std::string passwordFile = joinPath({folder, PASSWORD_FILE});
  if (auto written = writePrivateFile(passwordFile, secret); !written) return written;
  // The password file goes away before the result is looked at, so that a failed initdb does not
  // leave the secret lying in the folder.
  Status created = runInitdb(joinPath({folder, REBUILT_CLUSTER}), l, passwordFile, false);
  ::unlink(passwordFile.c_str());
  return created;
}

Status startOnSocket(const std::string& folder, const pgServer& server, const layout& l) {
  // The value of listen_addresses is empty, which turns TCP off: BUILD_SERVER_OPTIONS begins with
  // a space that ends it. Without that space the next option would be read as the address.
  std::string options = "-p " + std::to_string(server.port) + " -k " + folder +
                        " -c listen_addresses=" + BUILD_SERVER_OPTIONS;
  // With -w pg_ctl returns once the server takes connections, or fails after START_WAIT_SECONDS;
  // restoreInto connects right after this.
  Command start = pgctl(l, {"-D", joinPath({folder, REBUILT_CLUSTER}), "-l",
                            joinPath({folder, LOG_FILE}), "-w", "-t", START_WAIT_SECONDS, "-o",
                            options, "start"});
  return runQuiet(server.background ? lowPriority(std::move(start)) : std::move(start));
}

// Every file of the stopped cluster on the disk, as initdb syncs a cluster.
Status syncCluster(const std::string& folder, const layout& l) {
  return runQuiet(Command{.program = l.initdb,
                          .args = {"--sync-only", "-D", joinPath({folder, REBUILT_CLUSTER})},
                          .env = pgEnv(l),
                          .dir = l.pgBin});
}

// Goes by the manifest's tables, so a table found only in the cluster is no error. The first
// mismatch ends the check: 118 rows found where 120 are expected gives "118 rows, the manifest
// says 120".
Status compareCounts(const std::map<std::string, std::uint64_t>& found,
                     const std::map<std::string, std::uint64_t>& expected) {
  for (const auto& [table, rows] : expected) {
    auto it = found.find(table);
    if (it == found.end()) return makeError("table " + table + ": missing");
    if (it->second != rows) {
      return makeError("table " + table + ": " + std::to_string(it->second) +
                       " rows, the manifest says " + std::to_string(rows));
    }
  }
  return success();
}

// The roles come before the dump because its objects name them as owners and in grants. Their psql
// runs without ON_ERROR_STOP, so a failing statement does not fail the step, while an unreadable
// file or a lost connection does.
Status restoreInto(const backupEntry& backup, const pgServer& server, const std::string& secret,
                   const layout& l) {
  // Roles belong to the cluster; some exist already (postgres), which psql
  // reports and passes over. Their passwords come from the sealing.
  if (Status roles = runQuiet(pgCommand(l, "psql", server, "postgres", secret,
                                        {"-X", "-q", "-f", joinPath({backup.dir, ROLES_PART})}));
      !roles) {
    return wrap("roles", roles.error());
  }
  // template0 has no local additions for the dump's objects to clash with, and it accepts an
  // encoding other than its own. The session is on `postgres` because the clinic database does not
  // exist yet.
  std::string create = std::string("CREATE DATABASE ") + CLINIC_DATABASE +
                       " TEMPLATE template0 ENCODING 'UTF8'";
  if (Status made = runQuiet(pgCommand(l, "psql", server, "postgres", secret,
                                       {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", create}));
      !made) {
    return wrap("create database", made.error());
  }
  // The first error rolls the whole transaction back, so the count below only ever runs on a
  // restore that went through.
  if (Status restored =
          runQuiet(pgCommand(l, "pg_restore", server, CLINIC_DATABASE, secret,
                             {"--exit-on-error", "--single-transaction", "--no-password",
                              joinPath({backup.dir, DUMP_PART})}));
      !restored) {
    return wrap("restore", restored.error());
  }
  auto counts = countRows(l, server, CLINIC_DATABASE, secret);
  if (!counts) return wrap("row counts", counts.error());
  return compareCounts(*counts, backup.manifest.tables);
}

}  // namespace

Status rebuildCluster(const backupEntry& backup, const std::string& folder, const layout& l,
                      rebuildUse use) {
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  if (Status created = createCluster(folder, *secret, l); !created) return created;
  // The folder serves as the host too: libpq takes an absolute path there as the directory of the
  // socket.
  pgServer server{folder, freePort(), use == rebuildUse::verification};
  if (Status started = startOnSocket(folder, server, l); !started) {
    return wrap("start", started.error());
  }
  Status restored = restoreInto(backup, server, *secret, l);
  // The stop runs whatever restoreInto gave, or the server would go on running in a folder the
  // caller is done with. When both fail, the restore's error is the one returned.
  Status stopped = runQuiet(
      pgctl(l, {"-D", joinPath({folder, REBUILT_CLUSTER}), "-w", "stop", "-m", "fast"}));
  if (!restored) return restored;
  if (!stopped) return wrap("stop", stopped.error());
  if (use == rebuildUse::verification) return success();
  if (Status synced = syncCluster(folder, l); !synced) return wrap("sync", synced.error());
  // The sync of the cluster does not cover its own entry in the build's folder, so that folder is
  // synced as well.
  return syncDirectory(folder);
}

void stopLeftCluster(const std::string& clusterDir, const layout& l) {
  // A pid of 0 means that no server runs there. An immediate stop skips the shutdown checkpoint,
  // which suits only a cluster that nobody will use again.
  if (clusterServerPid(clusterDir) == 0) return;
  (void)runCommand(pgctl(l, {"-D", clusterDir, "-w", "stop", "-m", "immediate"}));
}

}  // namespace zorvin
