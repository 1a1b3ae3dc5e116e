/*
 * Opens the lock file and asks flock for it without blocking; on success the descriptor passes to
 * the new fileLock, whose destructor closes it and so releases the lock.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace zorvin {
namespace {

constexpr mode_t LOCK_FILE_MODE = 0644;

}  // namespace

Result<std::unique_ptr<fileLock>> fileLock::tryTake(const std::string& path, whenMissing missing) {
  // Close-on-exec: a child that inherited the descriptor would keep the lock
  // after this process ended.
  int flags = missing == whenMissing::create ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, LOCK_FILE_MODE);
  if (fd < 0) return makeError(errnoText("open", path, errno));
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken == 0) return std::unique_ptr<fileLock>(new fileLock(fd));
  // Kept before close, which may overwrite errno: the busy test and the error text below both need
  // flock's own reason.
  int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return std::unique_ptr<fileLock>();
  return makeError(errnoText("lock", path, error));
}

fileLock::~fileLock() {
  ::close(fd_);
}

}  // namespace zorvin
