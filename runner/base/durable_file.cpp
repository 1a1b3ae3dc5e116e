/*
 * Makes writes, renames and whole trees survive a power loss by syncing the data first and then
 * the folder that holds the name. writeFileDurably fills and syncs a temporary file and renames it
 * over the target, so a reader finds either the old content or the new. renameDurably and
 * exchangeDurably sync the folders on both sides. syncTree chooses between one sync of the file
 * system and a walk over the files, followed by syncFolders.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"

namespace zorvin {
namespace {

Error systemError(std::string_view operation, const std::string& path, int error) {
  return makeError(errnoText(operation, path, error));
}

// A descriptor closed when it goes out of scope.
class ownedDescriptor {
 public:
  explicit ownedDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by the second time it could belong to a file
  // opened elsewhere.
  ownedDescriptor(const ownedDescriptor&) = delete;
  ownedDescriptor& operator=(const ownedDescriptor&) = delete;
  ~ownedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting what close reports (a deferred write error on some
  // file systems).
  bool close() {
    // Cleared before closing, so that the destructor does not close the number again, even when
    // close reports an error.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Swaps two existing names in one step, with no moment at which either is missing. Other systems
// get ENOTSUP.
int exchangeOnce(const std::string& first, const std::string& second) {
#if defined(__APPLE__)
  return ::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP);
#elif defined(__linux__)
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
#else
  errno = ENOTSUP;
  return -1;
#endif
}

// Both folders of a rename or an exchange, each synced once.
Status syncFoldersOf(const std::string& first, const std::string& second) {
  std::string firstDir = dirName(first);
  std::string secondDir = dirName(second);
  // The destination goes first, so that after a move between folders the new name is made durable
  // before the loss of the old one is forced out.
  if (auto synced = syncDirectory(secondDir); !synced) return synced;
  return firstDir == secondDir ? success() : syncDirectory(firstDir);
}

int syncOnce(int fd) {
#ifdef __APPLE__
  // fsync leaves the data in the drive's cache on macOS; F_FULLFSYNC empties
  // it. Some file systems (network ones) refuse it: fall back to fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd);
#else
  return ::fsync(fd);
#endif
}

// The temporary name beside `path`: hidden, and unique per process and call
// so that two writers never share one.
std::string temporaryNameFor(const std::string& path) {
  // The process id separates processes and the counter separates calls, across threads too: in
  // process 42, a.txt gives .a.txt.tmp-42-0 and the next call ends in -1. The name stays in the
  // target's folder because rename cannot cross file systems.
  static std::atomic<unsigned> counter{0};
  std::string dir = dirName(path);
  std::string name = baseName(path);
  return joinPath({dir, "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1))});
}

}  // namespace

Status syncDescriptor(int fd, const std::string& path) {
  for (;;) {
    if (syncOnce(fd) == 0) return success();
    // Only an interrupted sync is repeated. After a real write error a second fsync may report
    // success although data was lost.
    if (errno != EINTR) return systemError("sync", path, errno);
  }
}

Status syncPath(const std::string& path) {
  ownedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", path, errno);
  return syncDescriptor(fd.get(), path);
}

Status syncDirectory(const std::string& dir) {
  ownedDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", dir, errno);
  return syncDescriptor(fd.get(), dir);
}

// True where syncTree may use one syncfs instead of syncing file by file. An unlisted file system
// or a failed statfs gives false, and so the walk.
bool syncsWholeFileSystem(const std::string& path) {
#ifdef __linux__
  struct statfs facts {};
  if (::statfs(path.c_str(), &facts) != 0) return false;
  // f_type can be signed, and the Btrfs number has the top bit of 32 set, so the comparison is
  // made unsigned.
  switch (static_cast<unsigned long>(facts.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
#else
  (void)path;
  return false;
#endif
}

// Starts writing the file's dirty pages without waiting for them to finish; offset and length 0
// mean the whole file. It gives no durability, so a sync must still follow. Outside Linux it does
// nothing.
void startWriteBack(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

// On Linux this flushes everything pending on the file system that holds the path, other programs'
// writes included. Elsewhere only the path itself is synced, and it must be a folder.
Status syncFileSystem(const std::string& path) {
#ifdef __linux__
  ownedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", path, errno);
  if (::syncfs(fd.get()) != 0) return systemError("sync", path, errno);
  return success();
#else
  return syncDirectory(path);
#endif
}

// Syncs the folders below root, then root, then its parent, which holds root's own name. The
// contents of files are not covered; syncTree sees to them first.
Status syncFolders(const std::string& root) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(root, error), end;
  for (; !error && walk != end; walk.increment(error)) {
    // is_directory follows links, so a link to a folder is ruled out separately; its target may
    // lie outside the tree.
    if (!walk->is_directory(error) || walk->is_symlink(error)) continue;
    if (auto synced = syncDirectory(walk->path().string()); !synced) return synced;
  }
  if (error) return makeError("list " + root + ": " + error.message());
  if (auto synced = syncDirectory(root); !synced) return synced;
  return syncDirectory(dirName(root));
}

Status syncTree(const std::string& root) {
  if (syncsWholeFileSystem(root)) return syncFileSystem(root);
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(root, error), end;
  for (; !error && walk != end; walk.increment(error)) {
    if (walk->is_symlink(error) || !walk->is_regular_file(error)) continue;
    std::string path = walk->path().string();
    ownedDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return systemError("open", path, errno);
    // Into the drive's cache only: on macOS the folders' F_FULLFSYNC below
    // empties that cache for every file at once.
    if (::fsync(fd.get()) != 0) return systemError("sync", path, errno);
  }
  if (error) return makeError("list " + root + ": " + error.message());
  // Folders come after the files, so that names are made durable once the contents they lead to
  // have been synced.
  return syncFolders(root);
}

Status writeFileDurably(const std::string& path, std::string_view content, mode_t mode) {
  // Errors name the file being replaced: the temporary name means nothing to
  // the reader of the log.
  std::string temporary = temporaryNameFor(path);
  ownedDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return systemError("open", path, errno);
  // Serves each failure up to the rename, while the target still has its old content. The caller
  // builds the error first, so unlink cannot disturb the errno it reports.
  auto fail = [&](Error error) -> Status {
    ::unlink(temporary.c_str());
    return error;
  };
  // Exactly `mode`, whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(systemError("chmod", path, errno));
  if (!writeAll(fd.get(), content)) return fail(systemError("write", path, errno));
  // Must precede the rename; otherwise a power loss could leave the target's name on a file whose
  // data never reached the disk.
  if (auto synced = syncDescriptor(fd.get(), path); !synced) return fail(synced.error());
  if (!fd.close()) return fail(systemError("write", path, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(systemError("rename", path, errno));
  }
  // The new content is already in place here: an error means only that the rename may not survive
  // a power loss.
  return syncDirectory(dirName(path));
}

Status appendDurably(const std::string& path, std::string_view content, mode_t mode) {
  // Asked before open, which would create the file. A new name needs its folder synced, while
  // appending to an existing file leaves the folder's entries alone.
  bool existed = ::access(path.c_str(), F_OK) == 0;
  ownedDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return systemError("open", path, errno);
  if (!writeAll(fd.get(), content)) return systemError("write", path, errno);
  if (auto synced = syncDescriptor(fd.get(), path); !synced) return synced;
  if (!fd.close()) return systemError("write", path, errno);
  return existed ? success() : syncDirectory(dirName(path));
}

Status renameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", to, errno);
  // An error from here comes after the rename has happened, so it does not mean that the old name
  // is still there.
  return syncFoldersOf(from, to);
}

Status exchangeDurably(const std::string& first, const std::string& second) {
  if (exchangeOnce(first, second) != 0) {
    // EINVAL comes from a file system that cannot exchange and ENOSYS from a kernel without the
    // call; both are reported as ENOTSUP, the value exchangeOnce sets on other systems.
    int error = errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
    return systemError("exchange", first + " " + second, error);
  }
  return syncFoldersOf(first, second);
}

}  // namespace zorvin
