// The login item: the hub as a per-user launchd agent that starts it with
// "run" at every login and starts it again whenever it ends.
#pragma once

#include <string>

#include "base/result.h"

namespace zorvin {

inline constexpr const char* LAUNCH_AGENT_LABEL = "com.zorvin.hub";
inline constexpr const char* INSTALLED_LINE = "installed and started (login item)";

// Installs the running executable as the login item and loads it; the error
// of exePath or installDarwin.
Status install();

// Unloads the login item (silently) and deletes its file; deleting a missing
// file gives "remove <path>: <reason>".
Status uninstall();

// The absolute path of the running executable with every symbolic link
// resolved; "cannot find executable path", the error of reading the working
// directory at start, or "lstat <path>: <reason>".
Result<std::string> exePath();

// Writes the agent file for the executable (creating its folder, 0755),
// unloads an agent loaded earlier, loads the new one with "launchctl
// bootstrap" (its output on the hub's own terminal) and prints INSTALLED_LINE.
// Errors: "mkdir <dir>: <reason>", "open|write|close <file>: <reason>", or the
// failure of "launchctl bootstrap" ("exit status N", "launchctl: <reason>").
Status installDarwin(const std::string& executable);

// HOME/Library/LaunchAgents/com.zorvin.hub.plist; relative to the working
// directory when HOME is unset or empty.
std::string darwinPlistPath();

// The calling user's numeric user id in decimal.
std::string uid();

// The agent file's content for the executable. The path is XML-escaped, so
// that any path gives a well-formed property list.
std::string launchAgentText(const std::string& executable);

}  // namespace zorvin
