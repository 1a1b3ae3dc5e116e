/*
 * Writes, loads and removes the launchd agent that runs the hub for one user. Installing resolves
 * the running executable, writes the agent file, unloads an agent loaded earlier and bootstraps
 * the new one; uninstalling unloads first and then deletes the file. Both find the file through
 * HOME and the launchd domain through the user id, so an uninstall reaches the installed agent
 * only under the same user and HOME.
 */
#include "app/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/markup.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "core/settings.h"

namespace zorvin {
namespace {

constexpr const char* LAUNCHCTL = "launchctl";
constexpr mode_t AGENT_DIR_MODE = 0755;
constexpr mode_t AGENT_FILE_MODE = 0644;

// User id 501 gives "gui/501", the domain of that user's graphical login session.
std::string launchdDomain() {
  return "gui/" + uid();
}

Command launchctl(const char* subcommand, const std::string& plist) {
  return Command{.program = LAUNCHCTL, .args = {subcommand, launchdDomain(), plist}};
}

// Unloads the agent if one is loaded; when none is, launchctl fails, and that
// is the expected case, so its output and result are dropped.
void bootout(const std::string& plist) {
  (void)runCommand(launchctl("bootout", plist));
}

}  // namespace

std::string uid() {
  return std::to_string(::getuid());
}

std::string darwinPlistPath() {
  return joinPath(
      {textSetting("HOME"), "Library", "LaunchAgents", std::string(LAUNCH_AGENT_LABEL) + ".plist"});
}

// RunAtLoad makes launchd start the hub as soon as the agent is loaded, so installDarwin needs no
// start command after the bootstrap.
std::string launchAgentText(const std::string& executable) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict>\n"
             "  <key>Label</key><string>") +
         LAUNCH_AGENT_LABEL +
         "</string>\n"
         "  <key>ProgramArguments</key><array><string>" +
         escapeMarkup(executable, /*forAttribute=*/false) +
         "</string><string>run</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><true/>\n"
         "</dict></plist>\n";
}

Result<std::string> exePath() {
  auto reported = executablePathAtStart();
  if (!reported) return reported.error();
  return resolveSymlinks(*reported);
}

Status installDarwin(const std::string& executable) {
  std::string plist = darwinPlistPath();
  if (Status made = makeDirs(dirName(plist), AGENT_DIR_MODE); !made) return made;
  if (Status written = writeFile(plist, launchAgentText(executable), AGENT_FILE_MODE); !written) {
    return written;
  }
  // launchd refuses to bootstrap a label that is still loaded, so a repeated install has to unload
  // first. Doing it after the write means that a failed write leaves the loaded agent running.
  bootout(plist);
  // launchctl explains its own failures on the terminal; the agent file stays,
  // so that "uninstall" can still remove it.
  Command bootstrap = launchctl("bootstrap", plist);
  bootstrap.sharesOutput = true;
  if (Status loaded = runCommand(bootstrap); !loaded) return loaded;
  std::printf("%s\n", INSTALLED_LINE);
  return success();
}

Status install() {
  auto executable = exePath();
  if (!executable) return executable.error();
  return installDarwin(*executable);
}

Status uninstall() {
  std::string plist = darwinPlistPath();
  // Comes before the unlink because launchctl is given the agent by its file's path.
  bootout(plist);
  if (::unlink(plist.c_str()) != 0) return makeError(errnoText("remove", plist, errno));
  return success();
}

}  // namespace zorvin
