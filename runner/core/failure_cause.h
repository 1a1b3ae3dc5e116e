// Why a start failed, when the hub can tell: what the person at the computer
// can do about it (an Arabic sentence with a reference for the vendor's
// support) and, for the process log, the setting or file to look at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/desk.h"
#include "core/layout.h"
#include "core/settings.h"

namespace zorvin {

// Free space below this on the data directory's file system counts as a full
// disk: the cluster alone needs more to start.
inline constexpr std::uint64_t DISK_FULL_BELOW_BYTES = 32ull << 20;

// The references, as support reads them back from the desk or an ops event.
inline constexpr const char* RUN_AS_ROOT_REFERENCE = "RUN-AS-ROOT";
inline constexpr const char* DISK_FULL_REFERENCE = "DISK-FULL";
inline constexpr const char* DATA_NOT_WRITABLE_REFERENCE = "DATA-NOT-WRITABLE";
inline constexpr const char* PORT_IN_USE_REFERENCE = "PORT-IN-USE";
inline constexpr const char* DAMAGED_FILE_REFERENCE = "DAMAGED-FILE";
inline constexpr const char* DB_SETTINGS_REFERENCE = "DB-SETTINGS";
inline constexpr const char* DB_REFUSED_REFERENCE = "DB-REFUSED";

// A port that another program listens on.
struct heldPort {
  int port = 0;
  std::string role;     // "the database port"
  std::string setting;  // "ZORVIN_PG_PORT"
  std::string program;  // its command name, empty when it cannot be seen
  long pid = 0;         // 0 when it cannot be seen
};

// What the hub saw around a failure; gathered by failureFactsOf, or made by
// hand in tests.
struct failureFacts {
  std::string errorText;
  std::string dataDir;
  std::string root;                       // the installation tree, when known
  bool dataWritable = true;
  std::optional<std::uint64_t> freeBytes;  // of the data directory's file system
  std::string lastFatal;                   // PostgreSQL's last FATAL line, "" when none
  std::vector<heldPort> heldPorts;
};

struct failureCause {
  deskAdvice advice;    // empty when the cause is not known
  std::string logHint;  // English, to follow the error on the process log; may be empty
};

// The known cause, the first that fits in this order: running as root, a full
// disk, a data directory the hub cannot write, a port held by another
// program, a missing or damaged installation file, a bad server setting,
// another refusal of PostgreSQL. The log hint quotes PostgreSQL's last FATAL
// line whenever there is one.
failureCause diagnoseFailure(const failureFacts& facts);

// Gathers the facts of a failed start with this error. PostgreSQL's log is
// read only when the server itself was what failed to start.
failureFacts failureFactsOf(const std::string& errorText, const layout& l, const hubPorts& ports,
                            bool serverFailed);

// The last line of the log's tail that holds "FATAL:", from the "FATAL:" on;
// "" when none.
std::string lastFatalLine(const std::string& logTail);

// The holders of the ports that the error or PostgreSQL's FATAL line say are
// taken: "port %d is held by another program", "listen :%d: Address already
// in use", PostgreSQL's failed bind on the database port.
std::vector<heldPort> heldPortsOf(const std::string& errorText, const std::string& lastFatal,
                                  const hubPorts& ports);

}  // namespace zorvin
