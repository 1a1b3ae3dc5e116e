#include "launcher/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/cpu_count.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/scratch_buffer.h"
#include "base/whole_inflate.h"

namespace zorvin {
namespace {

constexpr uint32_t MSDOS_READ_ONLY = 0x01;
constexpr uint32_t MSDOS_DIRECTORY = 0x10;
constexpr unsigned MSDOS_FILE_MODE = 0666;
constexpr unsigned MSDOS_DIR_MODE = 0777;
constexpr unsigned WRITE_BITS = 0222;
constexpr unsigned PERMISSION_BITS = 07777;

// Permission and directory bit from the external attributes: a Unix mode in
// the upper half for archives made on Unix or macOS, the MS-DOS attribute byte
// for FAT, NTFS and VFAT, nothing for any other system.
void readMode(uint8_t system, uint32_t attributes, archiveEntry& entry) {
  switch (system) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      unsigned mode = attributes >> 16;
      entry.isDir = entry.isDir || (mode & S_IFMT) == S_IFDIR;
      entry.permission = mode & PERMISSION_BITS;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if (attributes & MSDOS_DIRECTORY) {
        entry.isDir = true;
        entry.permission = MSDOS_DIR_MODE;
      } else {
        entry.permission = MSDOS_FILE_MODE;
      }
      if (attributes & MSDOS_READ_ONLY) entry.permission &= ~WRITE_BITS;
      break;
    default:
      entry.permission = 0;
  }
}

// The first error any worker records; later ones are dropped.
class firstError {
 public:
  void record(const Error& error) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = error;
  }
  std::optional<Error> get() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> error_;
};

Status removeAll(const std::string& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  if (error) return makeError("remove " + dir + ": " + error.message());
  return success();
}

Error refused(const archiveEntry& entry) {
  return makeError("archive path " + entry.name + " is not allowed");
}

Error listedTwice(const archiveEntry& entry) {
  return makeError("archive path " + entry.name + " appears twice");
}

// The first pass: checks every name before anything is written. Two entries
// with one cleaned name would have two workers write the same file at once,
// so such an archive is refused as a whole. Gives the entries to unpack, in
// archive order.
Result<std::vector<archiveEntry>> checkNames(const zipReader& archive,
                                             const std::string& versionDir) {
  const int64_t count = archive.entryCount();
  std::unordered_set<std::string> seen(static_cast<size_t>(count));
  std::vector<archiveEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    archiveEntry entry = payloadEntry(archive, static_cast<uint64_t>(i));
    const std::string& cleaned = entry.cleanedName;
    if (cleaned == ".") continue;
    if (cleaned.front() == '/' || cleaned.compare(0, 2, "..") == 0) return refused(entry);
    if (!pathInside(versionDir, joinPath({versionDir, cleaned}))) return refused(entry);
    if (!seen.insert(cleaned).second) return listedTwice(entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Makes the directory with exactly UNPACKED_DIR_MODE. A directory whose
// parent this extraction made is new: one mkdir does, without the checks of
// makeDirs, which makes any other (and gives the error).
Status makeDir(const std::string& dir, const std::unordered_set<std::string>& created) {
  if (created.count(dirName(dir)) != 0 && ::mkdir(dir.c_str(), UNPACKED_DIR_MODE) == 0) {
    ::chmod(dir.c_str(), UNPACKED_DIR_MODE);
    return success();
  }
  return makeDirs(dir, UNPACKED_DIR_MODE);
}

// The second pass: makes every directory once, in archive order; gives the
// non-directory entries.
Result<std::vector<archiveEntry>> makeTree(std::vector<archiveEntry> entries,
                                           const std::string& versionDir) {
  std::unordered_set<std::string> created{versionDir};
  std::vector<archiveEntry> files;
  files.reserve(entries.size());
  for (archiveEntry& entry : entries) {
    std::string target = joinPath({versionDir, entry.cleanedName});
    std::string dir = entry.isDir ? target : dirName(target);
    if (!entry.isDir) files.push_back(std::move(entry));
    if (created.count(dir) != 0) continue;
    Status made = makeDir(dir, created);
    if (!made) return made.error();
    created.insert(dir);
  }
  return files;
}

// What the workers of one extraction share. Each worker claims the next few
// files at a time, neighbours in the archive, whose bytes the reader's
// read-ahead then mostly holds already.
struct workerShare {
  const payload& source;
  const std::string& versionDir;
  const fileProgress& progress;
  const std::vector<archiveEntry>& files;
  // The first pass's reader, one worker at a time: reading an entry's stored
  // bytes whole is short beside inflating and writing them.
  zipReader& reader;
  std::mutex reading;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0};
  firstError failure;
  // Opening a reader parses the whole central directory, and libzip converts
  // every entry's time through the C library's time-zone lock: readers opened
  // side by side only queue on that lock, so they are opened one at a time.
  std::mutex opening;
};

// One worker's own means: for entries read whole, a buffer and an inflater;
// for the others, streamed, a reader of its own, opened when first needed.
struct workerTools {
  scratchBuffer stored;
  wholeInflater inflater;
  std::unique_ptr<zipReader> streaming;
};

Result<zipReader*> streamingReader(workerShare& share, workerTools& tools) {
  if (!tools.streaming) {
    std::lock_guard lock(share.opening);
    auto opened = openPayloadArchive(share.source);
    if (!opened) return opened.error();
    tools.streaming = std::move(*opened);
  }
  return tools.streaming.get();
}

// Writes one non-directory entry to versionDir joined with its cleaned name,
// created with the entry's permission (less the file-creation mask): unpacked
// whole when its size allows and its data checks, else streamed, which gives
// the error of data that does not check.
Status unpackFile(workerShare& share, workerTools& tools, const archiveEntry& entry) {
  const std::string target = joinPath({share.versionDir, entry.cleanedName});
  const auto mode = static_cast<mode_t>(entry.permission);
  std::optional<wholeEntry> whole;
  {
    std::lock_guard lock(share.reading);
    whole = share.reader.readWhole(entry.index, tools.stored);
  }
  if (whole) {
    if (auto data = tools.inflater.unpack(whole->deflated, whole->stored, whole->size, whole->crc))
      return writeEntryFile(target, mode, *data);
  }
  auto reader = streamingReader(share, tools);
  if (!reader) return reader.error();
  return (*reader)->copyToFile(entry.index, target, mode);
}

// Writes files until none is left.
void runWorker(workerShare& share) {
  workerTools tools;
  const auto fileCount = static_cast<int64_t>(share.files.size());
  for (;;) {
    const size_t first = share.next.fetch_add(EXTRACT_CLAIM);
    if (first >= share.files.size()) return;
    const size_t last = std::min(first + EXTRACT_CLAIM, share.files.size());
    for (size_t i = first; i < last; ++i) {
      Status written = unpackFile(share, tools, share.files[i]);
      if (!written) {
        share.failure.record(written.error());
        continue;
      }
      int64_t n = share.done.fetch_add(1) + 1;
      if (n % EXTRACT_PROGRESS_EVERY == 0 || n == fileCount) share.progress(n, fileCount);
    }
  }
}

// As many workers as the processors this process may use (a launch pinned to
// two processors gains nothing from a third worker), at most
// EXTRACT_MAX_WORKERS, at most one a file.
int64_t workerCount(int64_t fileCount) {
  return std::min({fileCount, EXTRACT_MAX_WORKERS, static_cast<int64_t>(usableProcessors())});
}

// Writes the files with as many workers as workerCount gives, this thread
// being one of them.
Status writeFiles(const payload& source, const std::string& versionDir, zipReader& reader,
                  const std::vector<archiveEntry>& files, const fileProgress& progress) {
  const int64_t fileCount = static_cast<int64_t>(files.size());
  workerShare share{.source = source,
                    .versionDir = versionDir,
                    .progress = progress,
                    .files = files,
                    .reader = reader};
  std::vector<std::thread> threads;
  for (int64_t w = workerCount(fileCount) - 1; w > 0; --w) {
    threads.emplace_back(runWorker, std::ref(share));
  }
  runWorker(share);
  for (std::thread& thread : threads) thread.join();
  if (auto error = share.failure.get()) return *error;
  progress(fileCount, fileCount);
  return success();
}

}  // namespace

Result<std::unique_ptr<zipReader>> openPayloadArchive(const payload& source) {
  auto archive = zipReader::open(source.fd(), source.offset(), source.length());
  if (!archive) return makeError("zip: " + archive.error().text);
  return archive;
}

archiveEntry payloadEntry(const zipReader& archive, uint64_t index) {
  archiveEntry entry;
  entry.index = index;
  entry.name = archive.name(index);
  entry.cleanedName = cleanPath(entry.name);
  entry.isDir = !entry.name.empty() && entry.name.back() == '/';
  if (auto found = archive.attributes(index)) readMode(found->system, found->attributes, entry);
  return entry;
}

Status extractPayload(const payload& source, const std::string& versionDir,
                      const fileProgress& progress) {
  Status removed = removeAll(versionDir);
  if (!removed) return removed;
  Status made = makeDirs(versionDir, UNPACKED_DIR_MODE);
  if (!made) return made;
  auto archive = openPayloadArchive(source);
  if (!archive) return archive.error();
  const int64_t entryCount = (*archive)->entryCount();
  progress(0, entryCount);
  auto entries = checkNames(**archive, cleanPath(versionDir));
  if (!entries) return entries.error();
  auto files = makeTree(std::move(*entries), cleanPath(versionDir));
  if (!files) return files.error();
  if (files->empty()) {
    progress(entryCount, entryCount);
    return success();
  }
  return writeFiles(source, cleanPath(versionDir), **archive, *files, progress);
}

bool pathInside(const std::string& base, const std::string& path) {
  auto relative = relativePath(base, path);
  if (!relative) return false;
  const std::string& rel = *relative;
  return !(rel == ".." || (rel.size() > 2 && rel.compare(0, 3, "../") == 0));
}

}  // namespace zorvin
