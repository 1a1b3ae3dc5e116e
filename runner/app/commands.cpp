#include "app/commands.h"

#include <signal.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/hub_parts.h"
#include "app/login_item.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/result.h"
#include "db/crypto.h"
#include "frontdoor/status_window.h"
#include "http/answers.h"
#include "launcher/launch.h"
#include "update/revert.h"

namespace zorvin {
namespace {

// What the launcher takes from the rest of the hub.
launchParts hubLaunchParts() {
  return {.run = run,
          .openStatusWindow = openStatusWindow,
          .send = opsreport::Send,
          .asset = [](std::string_view path) { return assetAnswer(path); }};
}

struct commandEntry {
  std::string_view word;
  std::function<Status()> action;
};

const commandEntry commandTable[] = {
    {"run", run},
    {"install", install},
    {"uninstall", uninstall},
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
    setUpOpenSSL();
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
    setUpOpenSSL();
    if (std::optional<int> status = launchModes(hubLaunchParts())) return *status;
  }
  std::string_view word = argc > 1 ? std::string_view(argv[1]) : std::string_view("run");
  // Started by an installation from the previous bundle; not for people.
  if (word == WATCH_RELAUNCH_COMMAND && argc == 3) {
    return watchRelaunchCommand(argv[2]);
  }
  if (word == WATCH_AGAIN_COMMAND && argc == 3) {
    return watchRelaunchCommand(argv[2], watchStart::bundleOpenAlready);
  }
  return dispatch(word);
}

}  // namespace zorvin
