// The process's limit on open descriptors. A front door that holds thousands
// of client connections, each with a connection to its upstream, needs more
// than the soft limit a program usually starts with (1,024 on Linux, 256 on
// macOS); the hard limit is the real ceiling.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace zorvin {

// Raises the soft limit on open files to the hard limit (on macOS at most
// OPEN_MAX, the most its setrlimit accepts) and gives the soft limit now in
// force; a higher soft limit is left as it is. Error: "getrlimit: <reason>"
// or "setrlimit: <reason>".
Result<std::uint64_t> raiseOpenFileLimit();

}  // namespace zorvin
