/*
 * Chooses between a built standalone server and the npm development script, and gives both the
 * same port, loopback host and environment. The path found by standaloneServer settles the mode
 * and then the working directory. startWeb passes the resulting command to startService, which
 * gets the web port and the time limit.
 */
#include "services/web.h"
#include "core/settings.h"

#include <sys/stat.h>

#include "base/envlist.h"
#include "base/paths.h"
#include "core/children.h"

namespace zorvin {
namespace {

// stat follows symbolic links, so a dangling link counts as absent and a directory as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The flag wins even when a build exists.
bool developmentMode(const std::string& server) {
  return flagSetting("ZORVIN_HUB_DEV") || server.empty();
}

}  // namespace

std::string standaloneServer(const std::string& frontendDir) {
  for (const auto& candidate : {joinPath({frontendDir, "standalone", "server.js"}),
                                joinPath({frontendDir, ".next-hub", "standalone", "server.js"}),
                                joinPath({frontendDir, ".next", "standalone", "server.js"})}) {
    if (exists(candidate)) return candidate;
  }
  return "";
}

std::string bundledNode(const std::string& root) {
  std::string node =
      firstFile({joinPath({root, "node", "bin", "node"}), joinPath({root, "node", "node.exe"})});
  return node.empty() ? "node" : node;
}

Command webCommand(int webPort, int hubPort, const layout& l) {
  const std::string port = std::to_string(webPort);
  EnvList env = processEnvironment();
  // The standalone server gets its port and host only from PORT and HOSTNAME here, as its sole
  // argument is the script.
  env.insert(env.end(), {
                            "NEXT_PUBLIC_ZORVIN_HUB=1",
                            "NEXT_PUBLIC_API_URL=/api",
                            "ZORVIN_INTERNAL_ORIGIN=http://127.0.0.1:" + std::to_string(hubPort),
                            "PORT=" + port,
                            "HOSTNAME=127.0.0.1",
                        });
  std::string server = standaloneServer(l.frontend);
  if (developmentMode(server)) {
    // The bare "--" makes npm pass the options after it to the script instead of reading them
    // itself.
    return Command{
        .program = "npm",
        .args = {"run", "dev", "--", "--port", port, "--hostname", "127.0.0.1"},
        .env = std::move(env),
        .dir = l.frontend,
    };
  }
  // "server.js" is relative, so dir must be the folder it was found in:
  // F/.next/standalone/server.js runs in F/.next/standalone.
  return Command{
      .program = bundledNode(l.root),
      .args = {"server.js"},
      .env = std::move(env),
      .dir = dirName(server),
  };
}

Status startWeb(int webPort, int hubPort, const layout& l) {
  return startService(webCommand(webPort, hubPort, l), webPort, WEB_START_LIMIT);
}

}  // namespace zorvin
