#include "core/commands.h"

#include <signal.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/result.h"
#include "core/login_item.h"
#include "launcher/launch.h"

namespace zorvin {
namespace {

Status notBuiltYet(std::string_view command, std::string_view missing) {
  return makeError(std::string(command) + ": " + std::string(missing) +
                   " is not part of this build yet");
}

Status runCommand() {
  return notBuiltYet("run", "the run loop (start sequence and front door)");
}
Status installCommand() {
  return install();
}
Status uninstallCommand() {
  return uninstall();
}

// What the launcher takes from the rest of the hub.
launchParts hubLaunchParts() {
  return {.run = runCommand};
}

struct CommandEntry {
  std::string_view word;
  std::function<Status()> action;
};

const CommandEntry commandTable[] = {
    {"run", runCommand},
    {"install", installCommand},
    {"uninstall", uninstallCommand},
};

bool isHelp(std::string_view word) {
  return word == "-h" || word == "help" || word == "--help";
}

int dispatch(std::string_view word) {
  if (isHelp(word)) {
    std::printf("%s\n", USAGE_LINE);
    return 0;
  }
  for (const auto& entry : commandTable) {
    if (entry.word != word) continue;
    Status status = entry.action();
    if (status) return 0;
    logLine(status.error().text);
    return 1;
  }
  logLine("unknown command " + quotedText(word) + " (use run, install, uninstall)");
  return 1;
}

}  // namespace

int hubMain(int argc, char** argv) {
  recordStartPaths();
  // A peer that closes a connection must not end the hub; writes report EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // With no argument at all a launch from a bundle or from the appended
  // payload comes first; only when neither applies is the start a "run".
  if (argc <= 1) {
    if (std::optional<int> status = launchModes(hubLaunchParts())) return *status;
  }
  std::string_view word = argc > 1 ? std::string_view(argv[1]) : std::string_view("run");
  return dispatch(word);
}

}  // namespace zorvin
