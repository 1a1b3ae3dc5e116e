#include "launcher/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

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

// A first-in first-out queue of bounded size that the feeder closes.
class workQueue {
 public:
  explicit workQueue(size_t capacity) : capacity_(capacity) {}

  void push(const archiveEntry* entry) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(entry);
    notEmpty_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // The next entry, or null once the queue is closed and empty.
  const archiveEntry* pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return nullptr;
    const archiveEntry* entry = items_.front();
    items_.pop_front();
    notFull_.notify_one();
    return entry;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<const archiveEntry*> items_;
  bool closed_ = false;
};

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

// The first pass: checks every name and makes every directory once, in
// archive order; gives the non-directory entries.
Result<std::vector<archiveEntry>> prepareTree(const zipReader& archive,
                                              const std::string& versionDir) {
  std::unordered_set<std::string> created{versionDir};
  std::vector<archiveEntry> files;
  for (int64_t i = 0; i < archive.entryCount(); ++i) {
    archiveEntry entry = payloadEntry(archive, static_cast<uint64_t>(i));
    const std::string& cleaned = entry.cleanedName;
    if (cleaned == ".") continue;
    if (cleaned.front() == '/' || cleaned.compare(0, 2, "..") == 0) return refused(entry);
    std::string target = joinPath({versionDir, cleaned});
    if (!pathInside(versionDir, target)) return refused(entry);
    std::string dir = entry.isDir ? target : dirName(target);
    if (!entry.isDir) files.push_back(std::move(entry));
    if (created.count(dir) != 0) continue;
    Status made = makeDirs(dir, UNPACKED_DIR_MODE);
    if (!made) return made.error();
    created.insert(dir);
  }
  return files;
}

// What the workers of one extraction share.
struct workerShare {
  const payload& source;
  const std::string& versionDir;
  const fileProgress& progress;
  const int64_t fileCount;
  workQueue queue;
  std::atomic<int64_t> done{0};
  firstError failure;
  // Opening a reader parses the whole central directory, and libzip converts
  // every entry's time through the C library's time-zone lock: readers opened
  // side by side only queue on that lock, so they are opened one at a time.
  std::mutex opening;
};

Result<std::unique_ptr<zipReader>> openWorkerArchive(workerShare& share) {
  std::lock_guard lock(share.opening);
  return openPayloadArchive(share.source);
}

// Writes entries from the queue until it is closed and empty. The first
// worker takes over the reader that the first pass used.
void runWorker(workerShare& share, std::unique_ptr<zipReader> given) {
  Result<std::unique_ptr<zipReader>> archive =
      given ? Result<std::unique_ptr<zipReader>>(std::move(given)) : openWorkerArchive(share);
  while (const archiveEntry* entry = share.queue.pop()) {
    Status written =
        archive ? unpackRegularFile(share.versionDir, **archive, *entry) : Status(archive.error());
    if (!written) {
      share.failure.record(written.error());
      continue;
    }
    int64_t n = share.done.fetch_add(1) + 1;
    if (n % EXTRACT_PROGRESS_EVERY == 0 || n == share.fileCount) share.progress(n, share.fileCount);
  }
}

Status writeFiles(const payload& source, const std::string& versionDir,
                  std::unique_ptr<zipReader> firstReader, const std::vector<archiveEntry>& files,
                  const fileProgress& progress) {
  const int64_t fileCount = static_cast<int64_t>(files.size());
  const int64_t workers = std::min(fileCount, EXTRACT_MAX_WORKERS);
  workerShare share{.source = source,
                    .versionDir = versionDir,
                    .progress = progress,
                    .fileCount = fileCount,
                    .queue = workQueue(static_cast<size_t>(workers * EXTRACT_QUEUE_PER_WORKER))};
  std::vector<std::thread> threads;
  for (int64_t w = 0; w < workers; ++w) {
    threads.emplace_back(runWorker, std::ref(share), w == 0 ? std::move(firstReader) : nullptr);
  }
  for (const archiveEntry& entry : files) share.queue.push(&entry);
  share.queue.close();
  for (std::thread& thread : threads) thread.join();
  if (auto error = share.failure.get()) return *error;
  progress(fileCount, fileCount);
  return success();
}

}  // namespace

Result<std::unique_ptr<zipReader>> openPayloadArchive(const payload& source) {
  auto archive = zipReader::open(source.path(), source.offset(), source.length());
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
  auto files = prepareTree(**archive, cleanPath(versionDir));
  if (!files) return files.error();
  if (files->empty()) {
    progress(entryCount, entryCount);
    return success();
  }
  return writeFiles(source, cleanPath(versionDir), std::move(*archive), *files, progress);
}

Status unpackRegularFile(const std::string& versionDir, zipReader& archive,
                         const archiveEntry& entry) {
  return archive.copyToFile(entry.index, joinPath({versionDir, entry.cleanedName}),
                            static_cast<mode_t>(entry.permission));
}

bool pathInside(const std::string& base, const std::string& path) {
  auto relative = relativePath(base, path);
  if (!relative) return false;
  const std::string& rel = *relative;
  return !(rel == ".." || (rel.size() > 2 && rel.compare(0, 3, "../") == 0));
}

}  // namespace zorvin
