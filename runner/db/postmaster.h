// The server process that a cluster's "postmaster.pid" names, checked before
// the hub trusts the file: after a crash the number may belong to any other
// process, which must never get a signal meant for the server.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zorvin {

// The process number on the first line of the cluster's "postmaster.pid";
// none when the file is missing or does not start with a positive number.
std::optional<pid_t> serverLockPid(const std::string& clusterDir);

// Where a server listens, as the fully written lock of a running server
// says: its port (fourth line) and its first TCP address (sixth line, empty
// when it has no TCP listener).
struct serverListening {
  int port = 0;
  std::string address;
};
// None while the lock is missing or not yet complete (a starting server
// writes its lines one after another) or its port is not a number.
std::optional<serverListening> serverLockListening(const std::string& clusterDir);

// True when the process runs a program named "postgres" and works in the
// cluster directory, as the server of that cluster does.
bool isClusterServer(pid_t pid, const std::string& clusterDir);

// The process number of the cluster's running server; 0 when its lock is
// missing or names a process that is not that server.
pid_t clusterServerPid(const std::string& clusterDir);

// True when the cluster's "postmaster.pid" names a live process that is not
// that cluster's server: "pg_ctl" must then not run, for it would signal it.
// A lock naming no live process is left to the server, which replaces it.
bool lockNamesAnotherProcess(const std::string& clusterDir);

}  // namespace zorvin
