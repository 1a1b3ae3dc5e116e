#include "backup/space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"

namespace zorvin {
namespace {

constexpr std::uint64_t MEGABYTE = 1000 * 1000;

std::string megabytes(std::uint64_t bytes) {
  return std::to_string((bytes + MEGABYTE - 1) / MEGABYTE);
}

}  // namespace

std::uint64_t spaceNeeded(std::uint64_t estimate) {
  return estimate + BACKUP_SPACE_RESERVE;
}

Result<std::uint64_t> freeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return makeError(errnoText("statvfs", dir, errno));
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Status checkSpace(const std::string& dir, std::uint64_t estimate) {
  auto free = freeSpace(dir);
  if (!free) return free.error();
  std::uint64_t needed = spaceNeeded(estimate);
  if (needed <= *free) return success();
  return makeError("not enough space in " + dir + ": " + megabytes(needed) + " MB needed, " +
                   megabytes(*free) + " MB free");
}

std::uint64_t treeBytes(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return fs::file_size(path, ec);
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace zorvin
