#include "update/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/paths.h"
#include "update/temp_files.h"

namespace zorvin {
namespace {

constexpr mode_t UNPACKED_DIR_MODE = 0755;
constexpr mode_t PERMISSION_BITS = 0777;
constexpr size_t COPY_BUFFER_BYTES = 64 * 1024;
// MS-DOS attribute bits, which archives made without Unix modes carry.
constexpr zip_uint32_t MSDOS_READ_ONLY = 0x01;
constexpr zip_uint32_t MSDOS_DIRECTORY = 0x10;
constexpr mode_t MSDOS_FILE_MODE = 0666;
constexpr mode_t MSDOS_READ_ONLY_MODE = 0444;
constexpr int UNIX_MODE_SHIFT = 16;

struct archiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using archiveHandle = std::unique_ptr<zip_t, archiveCloser>;

struct entryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

std::string errnoText(std::string_view operation, const std::string& path) {
  return std::string(operation) + " " + path + ": " + std::strerror(errno);
}

Result<archiveHandle> openArchive(const std::string& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive != nullptr) return archiveHandle(archive);
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = "open " + path + ": " + zip_error_strerror(&error);
  zip_error_fini(&error);
  return makeError(text);
}

// Creates the directory and every missing parent with the given mode.
Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return success();
    errno = ENOTDIR;
    return makeError(errnoText("mkdir", path));
  }
  std::string parent = dirName(path);
  if (parent != path) {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0 && !isDir(path)) return makeError(errnoText("mkdir", path));
  return success();
}

struct entryKind {
  bool directory = false;
  mode_t permissions = 0;
};

// Unix modes where the archive recorded one, else the MS-DOS attributes; a
// name ending in "/" is always a directory.
entryKind kindOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
  auto unixMode = static_cast<mode_t>(attributes >> UNIX_MODE_SHIFT);
  entryKind kind;
  if ((system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X) && unixMode != 0) {
    kind.directory = S_ISDIR(unixMode);
    kind.permissions = unixMode & PERMISSION_BITS;
  } else {
    kind.directory = (attributes & MSDOS_DIRECTORY) != 0;
    kind.permissions = (attributes & MSDOS_READ_ONLY) != 0 ? MSDOS_READ_ONLY_MODE : MSDOS_FILE_MODE;
  }
  if (name.ends_with('/')) kind.directory = true;
  return kind;
}

Status writeAll(int fd, const char* data, size_t size, const std::string& target) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return makeError(errnoText("write", target));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return success();
}

Status copyEntry(zip_file_t* entry, const std::string& name, int fd, const std::string& target) {
  std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_BYTES]);
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.get(), COPY_BUFFER_BYTES);
    if (n < 0) return makeError("read " + name + ": " + zip_file_strerror(entry));
    if (n == 0) return success();
    if (auto written = writeAll(fd, buffer.get(), static_cast<size_t>(n), target); !written) {
      return written;
    }
  }
}

Status writeFile(zip_t* archive, zip_uint64_t index, const std::string& name,
                 const std::string& target, mode_t permissions) {
  std::unique_ptr<zip_file_t, entryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return makeError("open " + name + ": " + zip_strerror(archive));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions);
  if (fd < 0) return makeError(errnoText("open", target));
  Status copied = copyEntry(entry.get(), name, fd, target);
  if (::close(fd) != 0 && copied) return makeError(errnoText("close", target));
  return copied;
}

Status extractEntry(zip_t* archive, zip_uint64_t index, const std::string& folder) {
  const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (rawName == nullptr)
    return makeError("read entry name: " + std::string(zip_strerror(archive)));
  std::string name(rawName);
  std::string cleaned = cleanPath(name);
  if (cleaned == "." || cleaned.starts_with("/") || cleaned.starts_with("..")) return success();
  std::string target = joinPath({folder, cleaned});
  if (target != folder && !target.starts_with(folder + "/")) return success();

  entryKind kind = kindOf(archive, index, name);
  if (kind.directory) return makeDirs(target, UNPACKED_DIR_MODE);
  if (auto made = makeDirs(dirName(target), UNPACKED_DIR_MODE); !made) return made;
  return writeFile(archive, index, name, target, kind.permissions);
}

Status extractAll(zip_t* archive, const std::string& folder) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto done = extractEntry(archive, static_cast<zip_uint64_t>(i), folder); !done) return done;
  }
  std::string program = joinPath({folder, NEW_BUNDLE_NAME, BUNDLE_PROGRAM});
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return makeError("the update does not contain the Zorvin app");
  }
  return success();
}

// The sum of the sizes the archive declares for its entries.
Result<std::uint64_t> declaredSize(zip_t* archive) {
  std::uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return makeError("read entry size: " + std::string(zip_strerror(archive)));
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
    // Sizes of up to 2^64 - 1 each: the sum stops at the largest number.
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
  }
  return total;
}

// Refuses to start an unpacking that would fill the temporary directory's
// file system, where the clinic's own work may need the room.
Status checkRoom(zip_t* archive, const std::string& folder) {
  auto needed = declaredSize(archive);
  if (!needed) return needed.error();
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return makeError(errnoText("statvfs", folder));
  std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (*needed > free) {
    return makeError("the update unpacks to " + std::to_string(*needed) + " bytes and " + folder +
                     " has " + std::to_string(free) + " free");
  }
  return success();
}

}  // namespace

Result<std::string> extractApp(const std::string& archivePath) {
  auto archive = openArchive(archivePath);
  if (!archive) return archive.error();
  if (auto room = checkRoom(archive->get(), systemTempDir()); !room) return room.error();
  auto created = createTempDir(EXTRACTION_PREFIX);
  if (!created) return created.error();
  std::string folder = cleanPath(*created);
  if (auto done = extractAll(archive->get(), folder); !done) {
    // Nobody else knows this folder's name; a failed unpacking leaves nothing.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return done.error();
  }
  return joinPath({folder, NEW_BUNDLE_NAME});
}

}  // namespace zorvin
