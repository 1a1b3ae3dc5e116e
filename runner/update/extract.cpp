#include "update/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/paths.h"
#include "base/zip_entry.h"
#include "base/zip_reader.h"
#include "update/temp_files.h"

namespace zorvin {
namespace {

Status extractEntry(zipReader& archive, uint64_t index, const std::string& folder) {
  zipEntry entry = decodeZipEntry(archive, index, ZIP_PERMISSION_BITS);
  if (entry.cleanedName == "." || !entry.insideTree) return success();
  std::string target = joinPath({folder, entry.cleanedName});
  if (entry.isDir) return makeDirs(target, UNPACKED_DIR_MODE);
  if (auto made = makeDirs(dirName(target), UNPACKED_DIR_MODE); !made) return made;
  return archive.copyToFile(index, target, entry.permission);
}

Status extractAll(zipReader& archive, const std::string& folder) {
  int64_t count = archive.entryCount();
  for (int64_t i = 0; i < count; ++i) {
    if (auto done = extractEntry(archive, static_cast<uint64_t>(i), folder); !done) return done;
  }
  std::string program = joinPath({folder, NEW_BUNDLE_NAME, BUNDLE_PROGRAM});
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return makeError("the update does not contain the Zorvin app");
  }
  return success();
}

// The sum of the sizes the archive declares for its entries.
Result<std::uint64_t> declaredSize(const zipReader& archive) {
  std::uint64_t total = 0;
  int64_t count = archive.entryCount();
  for (int64_t i = 0; i < count; ++i) {
    auto size = archive.declaredSize(static_cast<uint64_t>(i));
    if (!size) return size.error();
    if (!*size) continue;
    // Sizes of up to 2^64 - 1 each: the sum stops at the largest number.
    total = **size > UINT64_MAX - total ? UINT64_MAX : total + **size;
  }
  return total;
}

// Refuses to start an unpacking that would fill the temporary directory's
// file system, where the clinic's own work may need the room.
Status checkRoom(const zipReader& archive, const std::string& folder) {
  auto needed = declaredSize(archive);
  if (!needed) return needed.error();
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return makeError(errnoText("statvfs", folder, errno));
  std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (*needed > free) {
    return makeError("the update unpacks to " + std::to_string(*needed) + " bytes and " + folder +
                     " has " + std::to_string(free) + " free");
  }
  return success();
}

// Unpacks the archive open as fd into a new temporary folder; gives the new
// bundle's path in it.
Result<std::string> extractOpened(int fd, const std::string& archivePath) {
  auto archive = zipReader::open(fd, 0, -1);
  if (!archive) return makeError("open " + archivePath + ": " + archive.error().text);
  if (auto room = checkRoom(**archive, systemTempDir()); !room) return room.error();
  auto created = createTempDir(EXTRACTION_PREFIX);
  if (!created) return created.error();
  std::string folder = cleanPath(*created);
  if (auto done = extractAll(**archive, folder); !done) {
    // Nobody else knows this folder's name; a failed unpacking leaves nothing.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return done.error();
  }
  return joinPath({folder, NEW_BUNDLE_NAME});
}

}  // namespace

Result<std::string> extractApp(const std::string& archivePath) {
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return makeError(errnoText("open", archivePath, errno));
  auto bundle = extractOpened(fd, archivePath);
  ::close(fd);
  return bundle;
}

}  // namespace zorvin
