#include "app/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/markup.h"
#include "base/paths.h"
#include "base/spawn.h"

namespace zorvin {
namespace {

constexpr const char* LAUNCHCTL = "launchctl";
constexpr mode_t AGENT_DIR_MODE = 0755;
constexpr mode_t AGENT_FILE_MODE = 0644;

Error systemError(std::string_view operation, const std::string& path, int code) {
  return makeError(std::string(operation) + " " + path + ": " + std::strerror(code));
}

// Creates the directory and every missing parent.
Status makeDirs(const std::string& dir, mode_t mode) {
  if (isDir(dir)) return success();
  std::string parent = dirName(dir);
  if (parent != dir) {
    if (Status made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return success();
  int code = errno;
  // Another process may have created it in between.
  if (code == EEXIST && isDir(dir)) return success();
  return systemError("mkdir", dir, code);
}

// Replaces the file's content; a new file gets the mode.
Status writeFile(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", path, errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return systemError("write", path, code);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return systemError("close", path, errno);
  return success();
}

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
  const char* home = std::getenv("HOME");
  return joinPath({home != nullptr ? home : "", "Library", "LaunchAgents",
                   std::string(LAUNCH_AGENT_LABEL) + ".plist"});
}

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
  bootout(plist);
  if (::unlink(plist.c_str()) != 0) return systemError("remove", plist, errno);
  return success();
}

}  // namespace zorvin
