#include "core/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/tcp.h"
#include "core/listener_check.h"
#include "core/process_state.h"
#include "core/start_scope.h"

namespace zorvin {

using namespace std::chrono_literals;

namespace {

std::mutex childrenMutex;
std::vector<Child> children;

std::atomic<unsigned long> stopAllEntries{0};

std::mutex childExitsMutex;
std::map<const ChildProcess*, std::shared_ptr<Notice>> childExits;

std::string address(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

bool isProcessNumber(const std::string& field, pid_t* pid) {
  // Nine digits at most keep the value within a 32-bit pid_t: 999999999 fits, while a ten-digit
  // field could overflow and is refused.
  if (field.empty() || field.size() > 9) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  *pid = static_cast<pid_t>(std::stol(field));
  return true;
}

void signalAll(int sig) {
  // Works on a copy of the list, so childrenMutex is not held while each child's own mutex is
  // taken.
  for (const auto& child : childrenSnapshot()) child->signal(sig);
}

}  // namespace

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so ids up to
  // 1 are refused along with the program's own.
  if (reaped_ || pid_ <= 1 || pid_ == ::getpid()) return;
  ::kill(pid_, sig);
}

std::string ChildProcess::waitForExit() {
  // Wait without reaping first, then reap under the lock: while the zombie
  // exists its process id cannot be reused, so signal() stays safe.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exitText_ = zorvin::exitText(status);
  return exitText_;
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}

std::string ChildProcess::exitText() const {
  std::lock_guard lock(mutex_);
  return exitText_;
}

void appendChild(Child child) {
  std::lock_guard lock(childrenMutex);
  children.push_back(std::move(child));
}

std::vector<Child> childrenSnapshot() {
  std::lock_guard lock(childrenMutex);
  return children;
}

void forgetChildren() {
  std::lock_guard lock(childrenMutex);
  children.clear();
}

std::shared_ptr<Notice> exitNoticeOf(const Child& child) {
  std::lock_guard lock(childExitsMutex);
  auto found = childExits.find(child.get());
  return found == childExits.end() ? nullptr : found->second;
}

Result<Child> track(Command command) {
  command.outputFd = childOutput();
  auto started = startScope::admit([&command]() -> Result<Child> {
    auto pid = spawnProcess(command);
    if (!pid) return pid.error();
    auto child = std::make_shared<ChildProcess>(*pid, command.program);
    appendChild(child);
    return child;
  });
  if (!started) return started.error();
  Child child = *started;
  auto notice = std::make_shared<Notice>();
  {
    std::lock_guard lock(childExitsMutex);
    childExits[child.get()] = notice;
  }
  std::thread([child, notice] {
    child->waitForExit();
    forgetListenerChecksOf(child->pid());
    notice->fire();
  }).detach();
  return child;
}

Status startService(Command command, int port, std::chrono::milliseconds limit) {
  freePort(port);
  // What freePort could not end is another user's: starting the service
  // would leave it answering in the service's place.
  if (Status free = checkPortFree(port); !free) return free;
  auto child = track(std::move(command));
  if (!child) return child.error();
  auto exited = exitNoticeOf(*child);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited->fired()) {
      return makeError(baseName((*child)->program()) + " stopped while starting on port " +
                       std::to_string(port));
    }
    if (tcpConnects("127.0.0.1", port, SERVICE_CONNECT_TIMEOUT)) {
      if (exited->waitFor(SERVICE_STABLE_WINDOW)) {
        return makeError("port " + std::to_string(port) + " is held by another program");
      }
      // A program that bound the port between the check above and the
      // child's start answers as well; only the child's own listener counts.
      if (Status own = checkListener(port, (*child)->pid()); !own) return own;
      markListenerChecked(port, (*child)->pid());
      return success();
    }
    std::this_thread::sleep_for(SERVICE_POLL_INTERVAL);
  }
  return makeError("timed out waiting for " + address("127.0.0.1", port));
}

void freePort(int port) {
  if (port <= 0 || !portOpen(port)) return;
  // Without lsof's answer nothing was killed, and nothing will close the port.
  auto listeners = listenerPids(port);
  if (!listeners) return;
  for (pid_t pid : *listeners) ::kill(pid, SIGKILL);
  waitPortClosed("127.0.0.1", port, FREE_PORT_CLOSE_WAIT);
}

// None means lsof could not be run for an answer; an empty list means it named no process that may
// be killed. freePort gives up only on the first.
std::optional<std::vector<pid_t>> listenerPids(int port) {
  Command lsof{.program = "lsof",
               .args = {"-nP", "-t", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"}};
  auto output = runCapture(lsof);
  if (!output) return std::nullopt;
  std::vector<pid_t> pids;
  std::istringstream fields(*output);
  std::string field;
  pid_t pid = 0;
  while (fields >> field) {
    if (isProcessNumber(field, &pid) && pid > 1 && pid != ::getpid()) pids.push_back(pid);
  }
  return pids;
}

void waitProcessesEnded(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  // Signal 0 only tests for existence. A failure other than ESRCH, such as EPERM for another
  // user's process, still means that the process exists.
  auto exists = [](pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; };
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::any_of(pids.begin(), pids.end(), exists) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(SERVICE_POLL_INTERVAL);
  }
}

bool portOpen(int port) {
  return tcpConnects("127.0.0.1", port, PORT_OPEN_TIMEOUT);
}

Status waitTCP(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A limit of zero or less makes no probe at all and goes straight to the timeout error.
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcpConnects(host, port, SERVICE_CONNECT_TIMEOUT)) return success();
    std::this_thread::sleep_for(SERVICE_POLL_INTERVAL);
  }
  return makeError("timed out waiting for " + address(host, port));
}

void waitPortClosed(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!tcpConnects(host, port, PORT_CLOSED_PROBE_TIMEOUT)) return;
    std::this_thread::sleep_for(PORT_CLOSED_PROBE_INTERVAL);
  }
}

void stopAll() {
  ++stopAllEntries;
  forgetListenerChecks();
  signalAll(SIGINT);
  std::this_thread::sleep_for(STOP_KILL_DELAY);
  signalAll(SIGKILL);
}

void stopChildren(const std::vector<Child>& list) {
  for (const auto& child : list) child->signal(SIGINT);
  // One deadline serves the whole list: time spent on one child is taken from the next, so the
  // total wait does not grow with the number of children.
  auto deadline = std::chrono::steady_clock::now() + STOP_KILL_DELAY;
  for (const auto& child : list) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    if (auto exited = exitNoticeOf(child)) {
      exited->waitFor(left);
    } else {
      // Without a notice there is nothing to wait on, so the rest of the delay is slept through
      // and the next round breaks out.
      std::this_thread::sleep_for(left);
    }
  }
  // Children that ended in time are skipped by signal() because they are marked reaped.
  for (const auto& child : list) child->signal(SIGKILL);
}

unsigned long stopAllCount() { return stopAllEntries.load(); }

}  // namespace zorvin
