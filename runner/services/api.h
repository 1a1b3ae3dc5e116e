// The clinic application's API backend: uvicorn serving app.main:app on the
// API port, configured only through the environment built here.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "base/spawn.h"
#include "core/layout.h"

namespace zorvin {

inline constexpr std::chrono::seconds API_START_LIMIT{30};

// The backend's command: the layout's python (else "python3" from the hub's
// search path) with "-m uvicorn app.main:app --host 127.0.0.1 --port <A>" in
// the backend directory; the environment is pgEnv followed by the backend's
// seventeen entries, in their order.
Command apiCommand(int apiPort, int hubPort, int pgPort, const std::string& cloudURL,
                   const std::string& anonKey, const layout& l);

// Starts apiCommand and waits at most 30 s for the API port. Errors:
// startService's, unchanged.
Status startAPI(int apiPort, int hubPort, int pgPort, const std::string& cloudURL,
                const std::string& anonKey, const layout& l);

}  // namespace zorvin
