#include "core/children.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/socket_owner.h"
#include "base/tcp.h"
#include "core/listener_check.h"
#include "support/env_guard.h"
#include "support/free_port.h"
#include "support/temp_tree.h"

namespace zorvin {

using namespace std::chrono_literals;

namespace {

using testing::freeTCPPort;
using testing::readFile;
using testing::TempTree;
using Clock = std::chrono::steady_clock;

// A Python listener on the port that lives `seconds` and ignores SIGINT when asked.
Command listener(int port, double seconds, bool ignoreInterrupt = false) {
  // SO_REUSEADDR lets a new listener bind soon after an earlier one on the same port has ended.
  // The signal is ignored before the port opens, so an open port means that the choice is in
  // force.
  std::string script =
      "import signal, socket, time\n"
      "if " +
      std::string(ignoreInterrupt ? "True" : "False") +
      ": signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', " +
      std::to_string(port) +
      "))\n"
      "s.listen()\n"
      "time.sleep(" +
      std::to_string(seconds) + ")\n";
  return {.program = "/usr/bin/python3", .args = {"-c", script}};
}

// A Python program that lives `seconds` and, when interrupted, appends
// "interrupted" to the file and ends; it creates `ready` once it listens
// for the signal.
Command interruptRecorder(const std::string& file, const std::string& ready, double seconds) {
  std::string script =
      "import signal, sys, time\n"
      "def interrupted(*_):\n"
      "    open('" +
      file +
      "', 'a').write('interrupted\\n')\n"
      "    sys.exit(0)\n"
      "signal.signal(signal.SIGINT, interrupted)\n"
      "open('" +
      ready +
      "', 'w').close()\n"
      "time.sleep(" +
      std::to_string(seconds) + ")\n";
  return {.program = "/usr/bin/python3", .args = {"-c", script}};
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends every child a test leaves tracked, a test that fails half-way
// included, so that none outlives the test.
class ChildrenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& child : childrenSnapshot()) {
      child->signal(SIGKILL);
      if (auto exited = exitNoticeOf(child)) exited->waitFor(2s);
    }
    forgetChildren();
  }
};
using WaitPortClosedTest = ChildrenTest;

TEST_F(ChildrenTest, ServiceThatExitsAtOnce) {
  int port = freeTCPPort();
  auto start = Clock::now();
  Status status = startService({.program = "/bin/false"}, port, 10s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "false stopped while starting on port " + std::to_string(port));
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST_F(ChildrenTest, ServiceThatDiesRightAfterOpeningItsPort) {
  int port = freeTCPPort();
  Status status = startService(listener(port, 0.2), port, 10s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "port " + std::to_string(port) + " is held by another program");
}

TEST_F(ChildrenTest, ServiceThatStaysUpHasStartedWithItsListenerChecked) {
  int port = freeTCPPort();
  ASSERT_TRUE(startService(listener(port, 30), port, 10s));
  ASSERT_EQ(childrenSnapshot().size(), 1u);
  EXPECT_TRUE(listenerCheckedFlag(port).load());
  stopAll();
  EXPECT_FALSE(listenerCheckedFlag(port).load());
  EXPECT_TRUE(exitNoticeOf(childrenSnapshot()[0])->waitFor(2s));
}

// The service's process answers, but through a listener it left to a
// process that is no longer its own (a daemon of it, reparented): the port
// is not the service's.
TEST_F(ChildrenTest, AListenerOutsideTheChildsProcessesIsRefused) {
  int port = freeTCPPort();
  std::string script =
      "import os, socket, time\n"
      "if os.fork() == 0:\n"
      "    if os.fork() == 0:\n"
      "        s = socket.socket()\n"
      "        s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
      "        s.listen()\n"
      "        time.sleep(5)\n"
      "    os._exit(0)\n"
      "time.sleep(30)\n";
  Status status = startService({.program = "/usr/bin/python3", .args = {"-c", script}}, port, 10s);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text.starts_with("port " + std::to_string(port) +
                                              " is held by another program: python3 (pid "))
      << status.error().text;
  EXPECT_FALSE(listenerCheckedFlag(port).load());
  auto leftover = portListeners(port);
  for (const auto& held : leftover) {
    if (held.pid) ::kill(*held.pid, SIGKILL);
  }
}

TEST_F(ChildrenTest, ServiceThatNeverOpensTimesOutAndKeepsRunning) {
  int port = freeTCPPort();
  auto start = Clock::now();
  Status status = startService({.program = "/bin/sleep", .args = {"30"}}, port, 1s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "timed out waiting for 127.0.0.1:" + std::to_string(port));
  EXPECT_GE(secondsSince(start), 1.0);
  auto child = childrenSnapshot().at(0);
  EXPECT_FALSE(exitNoticeOf(child)->fired());
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  stopAll();
  EXPECT_TRUE(exitNoticeOf(child)->waitFor(2s));
}

TEST_F(ChildrenTest, LeftoverListenerIsKilledThroughLsof) {
  int port = freeTCPPort();
  auto leftover = spawnProcess(listener(port, 30));
  ASSERT_TRUE(leftover);
  ASSERT_TRUE(waitTCP("127.0.0.1", port, 5s));
  ASSERT_TRUE(startService(listener(port, 30), port, 10s));
  int status = 0;
  ASSERT_EQ(::waitpid(*leftover, &status, 0), *leftover);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  stopAll();
}

TEST_F(ChildrenTest, StopAllInterruptsThenKills) {
  TempTree tree;
  auto polite = track(interruptRecorder(tree.path("interrupted"), tree.path("ready"), 30));
  auto stubborn = track(listener(freeTCPPort(), 30, /*ignoreInterrupt=*/true));
  ASSERT_TRUE(polite && stubborn);
  for (int i = 0; i < 500 && !std::filesystem::exists(tree.path("ready")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);  // let Python install its handlers

  auto start = Clock::now();
  stopAll();
  EXPECT_GE(secondsSince(start), 0.4);
  EXPECT_TRUE(exitNoticeOf(*polite)->waitFor(1s));
  EXPECT_TRUE(exitNoticeOf(*stubborn)->waitFor(1s));
  EXPECT_EQ(readFile(tree.path("interrupted")), "interrupted\n");
  EXPECT_EQ(childrenSnapshot().size(), 2u) << "stopAll leaves the list alone";
  forgetChildren();
  EXPECT_TRUE(childrenSnapshot().empty());
}

class FreePortTest : public ::testing::Test {
 protected:
  testing::EnvGuard env;

  // A fake lsof first on the search path that records its calls, names the
  // given process numbers and ends with the given status.
  void fakeLsof(const std::string& pids, int exitStatus = 0) {
    tree.file("bin/lsof",
              "#!/bin/sh\necho \"$*\" >> " + tree.path("lsof.log") + "\necho '" + pids +
                  "'\nexit " + std::to_string(exitStatus) + "\n",
              true);
    env.set("PATH", tree.path("bin") + ":/usr/bin:/bin");
  }
  TempTree tree;
};

TEST_F(FreePortTest, KillsListedProcessesButNeverItselfNorZeroNorOne) {
  int port = freeTCPPort();
  // The test process itself listens on the port, and lsof names it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(fd, 4);
  auto victim = spawnProcess({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(victim);
  // Among these entries only the last may be signalled. To kill(), 0 means the caller's whole
  // process group, 1 is the init process, the third is this test, and x12 is not a number.
  fakeLsof("0\n1 " + std::to_string(::getpid()) + " x12 " + std::to_string(*victim));

  freePort(port);  // returning at all shows that the hub did not kill itself
  int status = 0;
  ASSERT_EQ(::waitpid(*victim, &status, 0), *victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // A single line in the log shows that lsof ran once, asking just for listeners on this port.
  EXPECT_EQ(readFile(tree.path("lsof.log")),
            "-nP -t -iTCP:" + std::to_string(port) + " -sTCP:LISTEN\n");
  ::close(fd);
}

TEST_F(FreePortTest, RunsNothingForAClosedOrNonPositivePort) {
  fakeLsof("");
  freePort(0);
  freePort(-5);
  // A free port has no listener, so freePort can return before it starts lsof.
  freePort(freeTCPPort());
  EXPECT_EQ(readFile(tree.path("lsof.log")), "");
}

// A listener freePort cannot end (another user's, which lsof does not show)
// keeps the service from starting, and the error names it.
TEST_F(FreePortTest, AListenerLeftInPlaceIsNamedAndNothingStarts) {
  int port = freeTCPPort();
  auto holder = spawnProcess(listener(port, 30));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(waitTCP("127.0.0.1", port, 5s));
  fakeLsof("", 1);
  Status status = startService({.program = "/bin/sleep", .args = {"30"}}, port, 5s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "port " + std::to_string(port) +
                                     " is held by another program: python3 (pid " +
                                     std::to_string(*holder) + ", user " + userName(::getuid()) +
                                     ")");
  EXPECT_TRUE(childrenSnapshot().empty());
  ::kill(*holder, SIGKILL);
  ::waitpid(*holder, nullptr, 0);
}

// When lsof cannot tell who listens (it fails for another user's process,
// or is missing), nothing is killed and nothing is waited for.
TEST_F(FreePortTest, NoWaitWhenLsofFailsOrIsMissing) {
  int port = freeTCPPort();
  auto holder = track(listener(port, 30));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(waitTCP("127.0.0.1", port, 5s));
  for (const char* lsof : {"fails", "missing"}) {
    if (std::string(lsof) == "fails") {
      fakeLsof(std::to_string((*holder)->pid()), 1);
    } else {
      env.set("PATH", tree.dir("empty"));
    }
    auto start = Clock::now();
    freePort(port);
    EXPECT_LT(secondsSince(start),
              0.5 * std::chrono::duration<double>(FREE_PORT_CLOSE_WAIT).count())
        << lsof;
    EXPECT_TRUE(portOpen(port)) << lsof;
  }
  EXPECT_EQ(readFile(tree.path("lsof.log")),
            "-nP -t -iTCP:" + std::to_string(port) + " -sTCP:LISTEN\n");
  (*holder)->signal(SIGKILL);
  EXPECT_TRUE(exitNoticeOf(*holder)->waitFor(2s));
}

TEST_F(WaitPortClosedTest, ReturnsAtTheDeadlineForAPortThatStaysOpen) {
  int port = freeTCPPort();
  auto holder = track(listener(port, 30));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(waitTCP("127.0.0.1", port, 5s));
  auto start = Clock::now();
  waitPortClosed("127.0.0.1", port, 600ms);
  EXPECT_GE(secondsSince(start), 0.6);
  (*holder)->signal(SIGKILL);
  EXPECT_TRUE(exitNoticeOf(*holder)->waitFor(2s));
  start = Clock::now();
  waitPortClosed("127.0.0.1", port, 5s);
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST(ChildProcessTest, AReapedChildIsNeverSignalled) {
  auto child = track({.program = "/bin/true"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(exitNoticeOf(*child)->waitFor(2s));
  // Once reaped, the process number may belong to another program, so signal must do nothing from
  // here on.
  EXPECT_TRUE((*child)->reaped());
  (*child)->signal(SIGKILL);  // must not reach a process that reused the number
  EXPECT_EQ(track({.program = "/nonexistent/service"}).error().text,
            "/nonexistent/service: No such file or directory");
  EXPECT_EQ(childrenSnapshot().size(), 1u) << "a failed start is not recorded";
}

}  // namespace
}  // namespace zorvin
