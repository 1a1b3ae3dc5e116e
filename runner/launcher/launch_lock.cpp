#include "launcher/launch_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace zorvin {
namespace {

constexpr mode_t LOCK_FILE_MODE = 0644;

}  // namespace

Result<std::unique_ptr<launchLock>> launchLock::tryTake(const std::string& path) {
  // Close-on-exec: a child that inherited the descriptor would keep the lock
  // after this process ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, LOCK_FILE_MODE);
  if (fd < 0) return makeError(errnoText("open", path, errno));
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken == 0) return std::unique_ptr<launchLock>(new launchLock(fd));
  int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return std::unique_ptr<launchLock>();
  return makeError(errnoText("lock", path, error));
}

launchLock::~launchLock() {
  ::close(fd_);
}

}  // namespace zorvin
