#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zorvin {
namespace {

using namespace std::chrono_literals;

// How often runCommandWithin looks whether its command ended.
constexpr auto RUN_WITHIN_POLL_INTERVAL = 20ms;

// posix_spawn keeps the parent's signal mask and ignored signals; a child must
// start with the defaults whatever the hub did to its own handling.
void resetSignals(posix_spawnattr_t* attr) {
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal would stay ignored across exec, so a child could, for example, survive
  // SIGINT or SIGPIPE; caught signals return to the default anyway.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr, &defaults);
}

// The pointers borrow from texts, which must outlive the spawn call and stay unchanged; the
// closing null is the end marker that exec expects.
std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Points standard error at errFd (the null device when -1) and standard output
// at stdoutFd, or where standard error goes when stdoutFd is -1.
void redirectOutput(posix_spawn_file_actions_t* actions, int errFd, int stdoutFd) {
  if (errFd < 0) {
    posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(actions, errFd, STDERR_FILENO);
  }
  // File actions run in the order added, so standard error is already in place here. With errFd 5
  // and stdoutFd -1 both streams go to 5; with both -1, standard output copies descriptor 2, by
  // then the null device.
  int outFd = stdoutFd >= 0 ? stdoutFd : errFd;
  if (outFd < 0) {
    posix_spawn_file_actions_adddup2(actions, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(actions, outFd, STDOUT_FILENO);
  }
}

// A pipe whose two ends the hub's children do not inherit. pipe2 is missing
// on macOS; no other thread spawns between these calls without O_CLOEXEC
// descriptors of its own, so the flag is set right after.
Status makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return makeError(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return success();
}

// Reads both descriptors until each has ended, appending what came to the
// texts; poll keeps a full pipe on one side from stalling the other.
void drainBoth(int first, std::string* firstText, int second, std::string* secondText) {
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  std::string* texts[2] = {firstText, secondText};
  char buffer[4096];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      texts[i]->append(buffer, static_cast<size_t>(n));
    }
  }
}

// Spawns with the standard output on stdoutFd (or outputFd when -1) and the
// standard error on the command's outputFd.
Result<pid_t> spawnWithStdout(const Command& command, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (command.inputFd < 0) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, command.inputFd, STDIN_FILENO);
  }
  if (command.sharesOutput) {
    // The hub's own descriptors 1 and 2 are inherited as they are.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else {
    redirectOutput(&actions, command.outputFd, stdoutFd);
  }
  if (!command.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  }

  // Without these flags the mask and default set stored by resetSignals would be ignored.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  resetSignals(&attr);

  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto argvPointers = cStrings(argv);
  // env must live until the spawn, since envPointers points into it. A present but empty list
  // gives the child no variables, unlike nullopt, which passes environ.
  EnvList env = command.env ? lastEntryPerName(*command.env) : EnvList{};
  auto envPointers = cStrings(env);
  char** envp = command.env ? envPointers.data() : environ;

  pid_t pid = 0;
  bool searchPath = command.program.find('/') == std::string::npos;
  int rc =
      searchPath
          ? posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argvPointers.data(), envp)
          : posix_spawn(&pid, command.program.c_str(), &actions, &attr, argvPointers.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return makeError(command.program + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::string exitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const char* name = strsignal(WTERMSIG(waitStatus));
    return "signal: " + lowerCase(name != nullptr ? name : std::to_string(WTERMSIG(waitStatus)));
  }
  return "unknown wait status " + std::to_string(waitStatus);
}

Result<pid_t> spawnProcess(const Command& command) {
  return spawnWithStdout(command, -1);
}

Status waitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return makeError(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return success();
  return makeError(exitText(status));
}

Status runCommand(const Command& command) {
  auto pid = spawnProcess(command);
  if (!pid) return pid.error();
  return waitProcess(*pid);
}

Status runCommandWithin(const Command& command, std::chrono::milliseconds limit) {
  auto pid = spawnProcess(command);
  if (!pid) return pid.error();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(*pid, &status, WNOHANG);
    if (ended == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return success();
      return makeError(exitText(status));
    }
    if (ended < 0 && errno != EINTR) return makeError(std::string("wait: ") + std::strerror(errno));
    // The child is looked at before the clock, so one that ended during the last sleep still
    // counts as finished. With a 50 ms limit the looks come at about 0, 20, 40 and 60 ms, and the
    // kill at 60.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      (void)waitProcess(*pid);
      return makeError("timed out after " + std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(RUN_WITHIN_POLL_INTERVAL);
  }
}

Result<std::string> runCapture(const Command& command) {
  int fds[2];
  if (auto piped = makePipe(fds); !piped) return piped.error();
  auto pid = spawnWithStdout(command, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (auto status = waitProcess(*pid); !status) return status.error();
  return output;
}

separateOutput runCapturingBoth(const Command& command) {
  int out[2];
  int err[2];
  if (auto piped = makePipe(out); !piped) return {.status = piped};
  if (auto piped = makePipe(err); !piped) {
    ::close(out[0]);
    ::close(out[1]);
    return {.status = piped};
  }
  Command separate = command;
  separate.sharesOutput = false;
  separate.outputFd = err[1];
  auto pid = spawnWithStdout(separate, out[1]);
  ::close(out[1]);
  ::close(err[1]);
  separateOutput result;
  if (pid) drainBoth(out[0], &result.output, err[0], &result.errors);
  ::close(out[0]);
  ::close(err[0]);
  result.status = pid ? waitProcess(*pid) : Status(pid.error());
  return result;
}

}  // namespace zorvin
