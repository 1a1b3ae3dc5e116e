#include "base/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/durable_file.h"
#include "base/files.h"

namespace zorvin {
namespace {

bool isEmptyOrMissing(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) != 0 || facts.st_size == 0;
}

int openForAppend(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
}

}  // namespace

std::string oldLogName(const std::string& path, int n) {
  return path + "." + std::to_string(n);
}

Status shiftLogFiles(const std::string& path, int oldFiles) {
  if (isEmptyOrMissing(path)) return success();
  if (oldFiles < 1) {
    if (::unlink(path.c_str()) != 0) return makeError(errnoText("unlink", path, errno));
    return success();
  }
  // The oldest one goes by being renamed over.
  for (int n = oldFiles - 1; n >= 1; --n) {
    std::string from = oldLogName(path, n);
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (auto moved = renameDurably(from, oldLogName(path, n + 1)); !moved) return moved;
  }
  return renameDurably(path, oldLogName(path, 1));
}

Result<std::unique_ptr<rotatingLog>> rotatingLog::open(const std::string& path, logLimits limits,
                                                       mode_t mode) {
  if (auto shifted = shiftLogFiles(path, limits.oldFiles); !shifted) return shifted.error();
  int fd = openForAppend(path, mode);
  if (fd < 0) return makeError(errnoText("open", path, errno));
  return std::unique_ptr<rotatingLog>(new rotatingLog(path, limits, mode, fd));
}

rotatingLog::rotatingLog(std::string path, logLimits limits, mode_t mode, int fd)
    : path_(std::move(path)), limits_(limits), mode_(mode), fd_(fd) {}

rotatingLog::~rotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

void rotatingLog::write(std::string_view bytes) {
  if (bytes.size() > limits_.fileBytes) bytes.remove_prefix(bytes.size() - limits_.fileBytes);
  std::lock_guard lock(mutex_);
  if (size_ + bytes.size() > limits_.fileBytes) rotate();
  if (fd_ < 0) return;
  // A short write on a full disk: whatever went in counts toward the limit.
  if (writeAll(fd_, bytes)) {
    size_ += bytes.size();
  } else {
    struct stat facts {};
    if (::fstat(fd_, &facts) == 0) size_ = static_cast<size_t>(facts.st_size);
  }
}

// A rename that fails (the folder gone) leaves the file as it is and begins
// it again, so that the limit holds in any case.
void rotatingLog::rotate() {
  if (fd_ >= 0) ::close(fd_);
  if (!shiftLogFiles(path_, limits_.oldFiles)) ::unlink(path_.c_str());
  fd_ = openForAppend(path_, mode_);
  size_ = 0;
}

}  // namespace zorvin
