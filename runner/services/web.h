// The clinic application's web frontend: its standalone Node server, or its
// npm development script, on the web port.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "base/spawn.h"
#include "core/layout.h"

namespace zorvin {

inline constexpr std::chrono::seconds WEB_START_LIMIT{90};

// The first of F/"standalone/server.js", F/".next-hub/standalone/server.js",
// F/".next/standalone/server.js" that exists in any form; empty when none does.
std::string standaloneServer(const std::string& frontendDir);

// R/"node/bin/node" or R/"node/node.exe", the first that is a file; else
// "node", found on the hub's own search path.
std::string bundledNode(const std::string& root);

// The web service's command. Development mode ("ZORVIN_HUB_DEV" exactly "1",
// or no standalone build): "npm run dev -- --port <W> --hostname 127.0.0.1"
// in the frontend directory. Otherwise bundledNode with "server.js" in the
// standalone server's directory. The environment is the hub's whole process
// environment followed by the frontend's five entries.
Command webCommand(int webPort, int hubPort, const layout& l);

// Starts webCommand and waits at most 90 s for the web port. Errors:
// startService's, unchanged.
Status startWeb(int webPort, int hubPort, const layout& l);

}  // namespace zorvin
