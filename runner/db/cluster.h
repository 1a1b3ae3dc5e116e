// The hub's own PostgreSQL cluster: created on the first start, started on
// the database port (or told to reread its configuration when it already
// runs), served on 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

using namespace std::chrono_literals;

// How long the server may take to answer on its port after "pg_ctl start".
inline constexpr auto POSTGRES_START_LIMIT = 15s;
// How many lines of a failed initdb's output its error carries.
inline constexpr size_t INITDB_ERROR_LINES = 20;

// The cluster directory: the data directory joined with "pg".
std::string clusterDir(const layout& l);

// Creates the cluster when "PG_VERSION" is missing, then starts the server on
// 127.0.0.1:port and waits for the port, or only reloads a server that already
// runs on the cluster. Errors: the directory creation's and runInitdb's,
// unchanged; "postgres: %w" when "pg_ctl start" fails; "timed out waiting for
// 127.0.0.1:%d".
Status startPostgres(int port, const layout& l);

// The process id on the first line of the cluster's "postmaster.pid"; 0 when
// the file is missing or does not start with one.
pid_t postmasterPid(const layout& l);

// Runs initdb on the directory (superuser postgres, UTF-8, C locale, trust).
// Its output goes to childOutput and into a capture; errors:
// "initdb: %w: %s" with the capture's last lines, or "initdb: %w" when it wrote
// nothing.
Status runInitdb(const std::string& dir, const layout& l);

// "pg_ctl stop -m fast" on the layout's cluster; gives up silently (the
// server may not run). The hub's wiring calls it after stopAll.
void stopCluster(const layout& l);

// The text's last n lines: the pieces between "\n" (a trailing "\n" gives an
// empty last piece), at most n of them, joined with "\n".
std::string lastLines(std::string_view text, size_t n);

}  // namespace zorvin
