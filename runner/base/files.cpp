/*
 * Moves whole files through loops over read and write, since one call may move fewer bytes than
 * asked or be interrupted by a signal. Replacing a file is handed on to writeFileDurably. makeDirs
 * climbs to the nearest existing folder and creates the missing ones from there downward.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable_file.h"
#include "base/paths.h"

namespace zorvin {
namespace {

Error systemError(std::string_view operation, const std::string& path, int error) {
  return makeError(errnoText(operation, path, error));
}

}  // namespace

std::string errnoText(std::string_view operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::strerror(error);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write may take only part of the data: when 4 of 10 bytes went out, the next round offers
    // the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return systemError("read", path, error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Status writeFile(const std::string& path, const std::string& content, mode_t mode) {
  return writeFileDurably(path, content, mode);
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? success() : Status(systemError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // With nothing there yet, "a/b/c" makes "a", then "a/b", then "a/b/c"; the climb ends at "." or
  // "/".
  if (parent != path && parent != "." && parent != "/") {
    if (auto status = makeDirs(parent, mode); !status) return status;
  }
  // The umask can remove bits from the mode given here, hence the chmod that follows.
  if (::mkdir(path.c_str(), mode) != 0) {
    // Someone else may have made the folder since the stat above; that is success, and its mode
    // stays as they set it.
    if (errno == EEXIST && isDir(path)) return success();
    return systemError("mkdir", path, errno);
  }
  ::chmod(path.c_str(), mode);
  // A new folder is there after a power cut only once its parent is synced.
  return syncDirectory(parent);
}

}  // namespace zorvin
