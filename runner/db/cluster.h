// The hub's own PostgreSQL cluster: created on the first start, started on
// the database port (or told to reread its configuration when it already
// runs), served on 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/rotating_log.h"
#include "base/spawn.h"
#include "core/layout.h"

namespace zorvin {

// How long the server may take to answer on its port after "pg_ctl start".
inline constexpr std::chrono::seconds POSTGRES_START_LIMIT{15};
// How many lines of a failed initdb's output its error carries.
inline constexpr size_t INITDB_ERROR_LINES = 20;

// The hub's mark in the cluster directory that the cluster was made: written
// durably once initdb, which syncs the cluster before it ends, succeeded.
inline constexpr const char* CLUSTER_MADE_MARKER = "zorvin-cluster-made";

// The cluster directory: the data directory joined with "pg".
std::string clusterDir(const layout& l);

// Keeps the data directory and the cluster at permission 0700; removes the
// password file an interrupted initdb left; uses a cluster that carries
// CLUSTER_MADE_MARKER as it is, or fails when its control file or version is
// missing, empty or damaged (the error's desk text tells what to do; nothing
// is touched); marks an unmarked whole cluster that a server ran on; creates
// any other (an unfinished one is first moved aside to
// "pg.unfinished-<date>-<time>", with a log line), with the database secret
// as the password of `postgres`, and marks it; writes the sealed rules; then
// starts the server on 127.0.0.1:port with fsync, full_page_writes and
// synchronous_commit on (a configuration that turns one off is logged) and
// waits for the port, or only reloads a server that already runs on the
// cluster. A "postmaster.pid" whose
// process is not this cluster's server is removed, with a log line, and never
// signalled. Errors: "chmod %s: <reason>", "rename %s: <reason>", "cluster
// %s: global/pg_control is missing", "cluster %s: global/pg_control is empty
// or damaged", "cluster %s: PG_VERSION is empty or damaged", the
// directory creation's, dbSecret's, the rule and password files' and
// runInitdb's, unchanged; "postgres: %w" when "pg_ctl start" fails; "timed
// out waiting for 127.0.0.1:%d".
Status startPostgres(int port, const layout& l);

// Runs initdb on the directory: superuser postgres, UTF-8, C locale,
// SCRAM-SHA-256 for every connection, the password read from passwordFile;
// with `sync` false, its files are left for the caller to sync (or to throw
// away). Its output goes to childOutput and into a capture; errors:
// "initdb: %w: %s" with the capture's last lines, or "initdb: %w" when it wrote
// nothing.
Status runInitdb(const std::string& dir, const layout& l, const std::string& passwordFile,
                 bool sync = true);

// Runs the command with both output streams on one pipe and gives the run's
// status; everything it wrote is appended to `output`, and with `tee` >= 0
// each chunk is first copied there. One pipe keeps whole writes of the two
// streams in the order the child made them. `started`, when set, is told the
// child's process id before its output is read.
Status runCollectingOutput(Command command, std::string* output, int tee = -1,
                           const std::function<void(pid_t)>& started = {});

// How long each step of a cluster stop may take. A fast stop waits for the
// server's shutdown checkpoint, which a full disk can hold up for good; an
// immediate stop writes nothing; the signals reach the server itself.
inline constexpr std::chrono::seconds CLUSTER_FAST_STOP_LIMIT{8};
inline constexpr std::chrono::seconds CLUSTER_IMMEDIATE_STOP_LIMIT{4};
inline constexpr std::chrono::seconds SERVER_QUIT_WAIT{3};
inline constexpr std::chrono::seconds SERVER_KILL_WAIT{2};
// What pg_ctl may take beyond its own wait to start and end.
inline constexpr std::chrono::seconds PG_CTL_GRACE{1};
// The longest a stopCluster takes, whatever state the server is in.
inline constexpr std::chrono::seconds CLUSTER_STOP_BOUND{20};
static_assert(CLUSTER_FAST_STOP_LIMIT + CLUSTER_IMMEDIATE_STOP_LIMIT + 2 * PG_CTL_GRACE +
                  SERVER_QUIT_WAIT + SERVER_KILL_WAIT <=
              CLUSTER_STOP_BOUND);

// Stops the layout's cluster within CLUSTER_STOP_BOUND: "pg_ctl stop -m fast
// -t 8"; when the server still runs after that, "-m immediate -t 4"; then
// SIGQUIT and at last SIGKILL to the server process that "postmaster.pid"
// names, each only while that process is still the cluster's server. Gives
// up silently (the server may not run), and runs nothing while
// "postmaster.pid" names a live process other than the cluster's server.
// When the lock no longer names the server that startPostgres started or
// found, that server (still checked to be the cluster's) gets the fast
// shutdown signal itself and is waited for instead.
// The hub's wiring calls it after stopAll.
void stopCluster(const layout& l);

// The server's log in the data directory.
inline constexpr const char* SERVER_LOG_NAME = "postgres.log";
std::string serverLogPath(const layout& l);

// When the server's log is over the limit, shifts it to "postgres.log.1"
// (older files a number up) and has the running server reopen its log; the
// server writes on into the shifted file until then, so nothing is lost.
void rotateServerLog(const layout& l, logLimits limits);

// Ends the cluster's server at once (SIGQUIT, then SIGKILL after
// SERVER_QUIT_WAIT), for a process that is about to end whatever else
// happens; signals only the process that is the cluster's server.
void endClusterServer(const layout& l);

// The text's last n lines: the pieces between "\n" (a trailing "\n" gives an
// empty last piece), at most n of them, joined with "\n".
std::string lastLines(std::string_view text, size_t n);

}  // namespace zorvin
