/*
 * Answers questions about disk room by asking the file system: statvfs for free bytes, allocated
 * blocks for a tree's size, and a trial clone for copy-on-write. The functions share no state, and
 * canCloneIn removes its two probe files whether or not the clone worked.
 */
#include "base/disk_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#ifdef __APPLE__
#include <sys/clonefile.h>
#else
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "base/files.h"
#include "base/paths.h"

namespace zorvin {
namespace {

// st_blocks counts in these units on Linux and macOS, whatever the file system's own block size.
constexpr std::uint64_t STAT_BLOCK_BYTES = 512;
constexpr const char* CLONE_PROBE_NAME = ".clone-probe";
constexpr mode_t PROBE_MODE = 0600;

bool cloneFile(const std::string& from, const std::string& to) {
#ifdef __APPLE__
  return ::clonefile(from.c_str(), to.c_str(), 0) == 0;
#else
  int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PROBE_MODE);
  // When the clone fails, the new target stays behind empty; canCloneIn unlinks it.
  bool cloned = target >= 0 && ::ioctl(target, FICLONE, source) == 0;
  if (target >= 0) ::close(target);
  ::close(source);
  return cloned;
#endif
}

}  // namespace

Result<std::uint64_t> freeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return makeError(errnoText("statvfs", path, errno));
  // f_bavail counts in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes free.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev;
}

Result<std::uint64_t> treeBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  std::error_code failure;
  for (fs::recursive_directory_iterator it(dir, failure), end; !failure && it != end;
       it.increment(failure)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      // A sparse file counts only what it occupies: 8 blocks are 4096 bytes, whatever its length.
      // An entry gone since it was listed adds nothing.
      total += static_cast<std::uint64_t>(st.st_blocks) * STAT_BLOCK_BYTES;
    }
  }
  if (failure) return makeError("size of " + dir + ": " + failure.message());
  return total;
}

bool canCloneIn(const std::string& dir) {
  std::string probe = joinPath({dir, CLONE_PROBE_NAME});
  // Both ways of cloning refuse an existing target, so a copy left from an earlier run is unlinked
  // first; otherwise it would look like missing clone support.
  std::string copy = probe + ".copy";
  ::unlink(copy.c_str());
  bool cloned = writeFile(probe, "clone probe\n", PROBE_MODE) && cloneFile(probe, copy);
  ::unlink(copy.c_str());
  ::unlink(probe.c_str());
  return cloned;
}

}  // namespace zorvin
