/*
 * Copies, lists and removes folder trees, returning failures as values. copyTreeDurably walks the
 * source once, hands each regular file to copyFileDurably and syncs the folders after the walk,
 * when their entries are in. The walks use the error_code forms of std::filesystem, so the error
 * has to be checked after the loop as well.
 */
#include "backup/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/paths.h"

namespace zorvin {
namespace {

// How often removeTree walks a folder that others are removing too.
constexpr int REMOVE_TREE_ATTEMPTS = 5;

namespace fs = std::filesystem;

constexpr size_t COPY_CHUNK = 1 << 20;
constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

Status copyBytes(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> buffer(COPY_CHUNK);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A signal before any byte arrived only means reading again. A short read is written as it is;
    // only 0 ends the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return makeError(errnoText("read", from, errno));
    if (n == 0) return success();
    if (!writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return makeError(errnoText("write", to, errno));
    }
  }
}

Status listError(const std::string& dir, const std::error_code& ec) {
  return makeError("list " + dir + ": " + ec.message());
}

}  // namespace

Status copyFileDurably(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return makeError(errnoText("open", from, errno));
  // O_EXCL makes an existing target an error, so the copy neither overwrites a file nor follows a
  // link of that name.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    // Kept because close may change errno.
    int error = errno;
    ::close(in);
    return makeError(errnoText("open", to, error));
  }
  Status copied = copyBytes(in, out, from, to);
  // open applies the umask: with 077 a file asked for as 0644 starts as 0600, and fchmod gives it
  // 0644.
  if (copied && ::fchmod(out, mode) != 0) copied = makeError(errnoText("chmod", to, errno));
  if (copied) copied = syncDescriptor(out, to);
  ::close(in);
  ::close(out);
  return copied;
}

Status copyTreeDurably(const std::string& from, const std::string& to) {
  if (Status made = makeDirs(to, FOLDER_MODE); !made) return made;
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return syncDirectory(to);
  std::vector<std::string> folders = {to};
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) return listError(from, ec);
    std::string target = joinPath({to, fs::relative(it->path(), from, ec).string()});
    // Tested before the other kinds, because is_directory and is_regular_file follow links and
    // would take a link for its target.
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      if (Status made = makeDirs(target, FOLDER_MODE); !made) return made;
      folders.push_back(target);
    } else if (it->is_regular_file(ec)) {
      if (Status copied = copyFileDurably(it->path().string(), target, FILE_MODE); !copied) {
        return copied;
      }
    }
  }
  // A failed increment turns the iterator into the end and the loop simply stops; without this
  // check a partly read tree would pass as complete.
  if (ec) return listError(from, ec);
  for (const std::string& folder : folders) {
    if (Status synced = syncDirectory(folder); !synced) return synced;
  }
  return success();
}

Result<std::vector<std::string>> filesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_symlink(ec) && it->is_regular_file(ec)) {
      files.push_back(fs::relative(it->path(), dir, ec).string());
    }
  }
  if (ec) return listError(dir, ec).error();
  // The walk's order is unspecified; sorting makes the result the same for the same files.
  std::ranges::sort(files);
  return files;
}

Status removeTree(const std::string& path) {
  // Another process may take entries away meanwhile (an initdb that a killed
  // hub left behind removes its own folder as it ends): an entry gone between
  // listing and removal is no failure, and the walk starts again.
  std::error_code ec;
  for (int attempt = 0; attempt < REMOVE_TREE_ATTEMPTS; ++attempt) {
    ec.clear();
    fs::remove_all(path, ec);
    std::error_code gone;
    // What counts is whether the path is still there. symlink_status looks at the entry itself, so
    // a link whose target is missing still counts as present.
    if (!ec || !fs::exists(fs::symlink_status(path, gone))) return success();
    // Only a vanished entry is worth another walk; other errors end the attempts.
    if (ec != std::errc::no_such_file_or_directory) break;
  }
  return makeError("remove " + path + ": " + ec.message());
}

}  // namespace zorvin
