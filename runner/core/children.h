// Child process supervision: starting a service and knowing that it serves
// its port, clearing a port, TCP probes, and the one shutdown routine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/notice.h"
#include "base/result.h"
#include "base/spawn.h"

namespace zorvin {

// Polling cadence of the probes and the shutdown. A refused connect on the
// loopback costs next to nothing, so a starting service is looked at often:
// every moment between its port opening and the hub noticing is start time.
inline constexpr std::chrono::milliseconds SERVICE_CONNECT_TIMEOUT{300};
inline constexpr std::chrono::milliseconds SERVICE_POLL_INTERVAL{20};
inline constexpr std::chrono::milliseconds SERVICE_STABLE_WINDOW{500};
inline constexpr std::chrono::milliseconds PORT_OPEN_TIMEOUT{300};
inline constexpr std::chrono::milliseconds PORT_CLOSED_PROBE_TIMEOUT{150};
inline constexpr std::chrono::milliseconds PORT_CLOSED_PROBE_INTERVAL{150};
inline constexpr std::chrono::seconds FREE_PORT_CLOSE_WAIT{5};
inline constexpr std::chrono::milliseconds STOP_KILL_DELAY{400};

// A started child process. It is signalled only while it has not been reaped,
// so a signal can never reach a stranger that reused its process id.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, std::string program) : pid_(pid), program_(std::move(program)) {}

  pid_t pid() const { return pid_; }
  // The program as it was started (a path or a bare name).
  const std::string& program() const { return program_; }

  // Sends the signal unless the process was reaped; never to the hub itself,
  // to process 0 or to process 1.
  void signal(int sig);
  // Waits until the process ended and reaps it; gives its exit text.
  std::string waitForExit();
  bool reaped() const;
  // How it ended ("exit status 1", "signal: killed"); empty until reaped.
  std::string exitText() const;

 private:
  const pid_t pid_;
  const std::string program_;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  std::string exitText_;
};

using Child = std::shared_ptr<ChildProcess>;

// The tracked children, in the order they were started. The lock is held only
// to append, copy or reset the list.
void appendChild(Child child);
std::vector<Child> childrenSnapshot();
// Empties the list (the run loop's retry, after stopAll).
void forgetChildren();

// The exit notice of a tracked child (childExits); null for an untracked one.
std::shared_ptr<Notice> exitNoticeOf(const Child& child);

// Starts the command with its output on childOutput, tracks it and starts its
// waiter. A start error is returned unchanged.
Result<Child> track(Command command);

// Clears the port, tracks the command and waits at most `limit` until its port
// on 127.0.0.1 answers and the process stays up for the stability window.
// Errors: the start error, "%s stopped while starting on port %d",
// "port %d is held by another program" (its listener is not the child's), the
// errors of checkPortFree and checkListener, "timed out waiting for %s". On
// success the port's listener is marked checked (core/listener_check.h).
Status startService(Command command, int port, std::chrono::milliseconds limit);

// Kills whatever listens on the port (found with lsof) and waits for the port
// to close. Gives up silently, at once when lsof cannot run or fails.
void freePort(int port);

// The processes listening on the TCP port, as lsof finds them; never the hub
// itself, process 0 or process 1. None when lsof cannot run or fails (it also
// fails when nothing listens).
std::optional<std::vector<pid_t>> listenerPids(int port);

// Waits at most `limit` until none of the processes exists any more.
void waitProcessesEnded(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

// True when 127.0.0.1 accepts a connection on the port.
bool portOpen(int port);

// Waits until host:port accepts a connection; "timed out waiting for %s".
Status waitTCP(const std::string& host, int port, std::chrono::milliseconds limit);

// Waits until host:port refuses connections, at most `limit`; never fails.
void waitPortClosed(const std::string& host, int port, std::chrono::milliseconds limit);

// SIGINT to every tracked child, then SIGKILL 400 ms later to every one still
// there. The cluster is not a tracked child: db's stopCluster stops it.
void stopAll();

// SIGINT to each of the children, then SIGKILL to each one still there
// STOP_KILL_DELAY later; returns sooner when all have ended before.
void stopChildren(const std::vector<Child>& list);

// How many times stopAll has been entered. It counts up before any child is
// signalled, so a watcher that sees a child end can tell a stop on purpose.
unsigned long stopAllCount();

}  // namespace zorvin
