// Starting child processes with an argument vector, an environment list and a
// working directory, never through a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/envlist.h"
#include "base/result.h"

namespace zorvin {

struct Command {
  // A path, or a bare name looked up on the hub's own search path.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The child's environment; none means the hub's own. Repeated names are
  // reduced to their last entry before the child starts.
  std::optional<EnvList> env;
  // The working directory; empty means the hub's own.
  std::string dir;
  // Where standard output and standard error go; -1 means the null device.
  int outputFd = -1;
  // The child writes to the hub's own standard output and standard error
  // instead (outputFd is then not used), for tools that talk to the person at
  // the terminal.
  bool sharesOutput = false;
  // The child's standard input; -1 means the null device.
  int inputFd = -1;
  // Starts the child as the leader of a new process group, so that it
  // outlives a signal to the hub's group.
  bool newProcessGroup = false;
};

// Starts the command and gives its process id, or "<program>: <reason>".
Result<pid_t> spawnProcess(const Command& command);

// Reaps the process and gives success for exit status 0, else "exit status N"
// or "signal: <name>".
Status waitProcess(pid_t pid);

// Starts the command and waits for it.
Status runCommand(const Command& command);

// runCommand, but a command still running after the limit is killed and
// reaped; then "timed out after %d ms".
Status runCommandWithin(const Command& command, std::chrono::milliseconds limit);

// Starts the command with its standard output captured (standard error goes to
// the command's outputFd) and gives that output once it ended with status 0.
Result<std::string> runCapture(const Command& command);

// What a command wrote on each of its two output streams, and how it ended.
struct separateOutput {
  Status status = success();
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Starts the command with its standard output and standard error each
// captured on its own (the command's outputFd is not used) and waits for it.
separateOutput runCapturingBoth(const Command& command);

// The text for a status as waitpid reports it: "exit status N" or
// "signal: <name>".
std::string exitText(int waitStatus);

}  // namespace zorvin
