#include "launcher/launch_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/spawn.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

// True when another holder has the lock: taking it fails without waiting.
bool heldByAnother(const std::string& path) {
  auto lock = launchLock::tryTake(path);
  EXPECT_TRUE(lock) << path;
  return lock && *lock == nullptr;
}

TEST(LaunchLock, OneHolderAtATime) {
  testing::TempTree tree;
  const std::string path = tree.path("launch.lock");
  auto first = launchLock::tryTake(path);
  ASSERT_TRUE(first && *first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
  EXPECT_TRUE(heldByAnother(path));
  first->reset();
  EXPECT_FALSE(heldByAnother(path));
}

TEST(LaunchLock, HolderThatDiedLeavesNoLock) {
  testing::TempTree tree;
  const std::string path = tree.path("launch.lock");
  // Another process takes the lock and is then killed (only system calls in
  // the child: the test process may have other threads).
  const char* lockPath = path.c_str();
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(lockPath, O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  for (int i = 0; i < 200 && !heldByAnother(path); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(heldByAnother(path));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(heldByAnother(path));
}

TEST(LaunchLock, ChildrenStartedWhileItIsHeldDoNotKeepIt) {
  // The hub's services outlive a launch's hold of the lock: a child that
  // inherited its descriptor would block every later launch.
  testing::TempTree tree;
  const std::string path = tree.path("launch.lock");
  auto lock = launchLock::tryTake(path);
  ASSERT_TRUE(lock && *lock);
  auto child = spawnProcess(Command{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().text;
  lock->reset();
  EXPECT_FALSE(heldByAnother(path));
  ::kill(*child, SIGKILL);
  (void)waitProcess(*child);
}

TEST(LaunchLock, UnusableDirectory) {
  testing::TempTree tree;
  const std::string path = tree.path("missing/launch.lock");
  auto lock = launchLock::tryTake(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text, "open " + path + ": No such file or directory");
}

}  // namespace
}  // namespace zorvin
