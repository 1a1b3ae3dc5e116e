#include "launcher/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/cpu_count.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/processor_place.h"
#include "base/scratch_buffer.h"
#include "base/whole_inflate.h"

namespace zorvin {
namespace {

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

Error refused(const zipEntry& entry) {
  return makeError("archive path " + entry.name + " is not allowed");
}

Error listedTwice(const zipEntry& entry) {
  return makeError("archive path " + entry.name + " appears twice");
}

// An entry to unpack and the path it is unpacked to.
struct placedEntry {
  zipEntry entry;
  std::string target;  // the version directory joined with the cleaned name
};

// The entries to unpack, in archive order: all but those whose cleaned name
// is "." (the version directory itself). Their targets are set by
// placeEntries.
std::vector<placedEntry> listEntries(const zipReader& archive) {
  const int64_t count = archive.entryCount();
  std::vector<placedEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    zipEntry entry = decodeZipEntry(archive, static_cast<uint64_t>(i), ZIP_MODE_BITS);
    if (entry.cleanedName != ".") entries.push_back({.entry = std::move(entry)});
  }
  return entries;
}

// The first pass: checks every name, in archive order, and sets the targets.
// Nothing is written before it ends. Two entries with one cleaned name would
// have two workers write the same file at once, so such an archive is refused
// as a whole.
Status placeEntries(std::vector<placedEntry>& entries, const std::string& versionDir) {
  std::unordered_set<std::string_view> seen(entries.size());
  for (placedEntry& placed : entries) {
    const std::string& cleaned = placed.entry.cleanedName;
    if (!placed.entry.insideTree) return refused(placed.entry);
    placed.target = joinPath({versionDir, cleaned});
    if (!seen.insert(cleaned).second) return listedTwice(placed.entry);
  }
  return success();
}

// The non-directory entries, in archive order.
std::vector<const placedEntry*> fileEntries(const std::vector<placedEntry>& entries) {
  std::vector<const placedEntry*> files;
  files.reserve(entries.size());
  for (const placedEntry& placed : entries) {
    if (!placed.entry.isDir) files.push_back(&placed);
  }
  return files;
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

// The second pass: makes every directory once, in archive order.
Status makeTree(const std::vector<placedEntry>& entries, const std::string& versionDir) {
  std::unordered_set<std::string> created{versionDir};
  for (const placedEntry& placed : entries) {
    std::string dir = placed.entry.isDir ? placed.target : dirName(placed.target);
    if (created.count(dir) != 0) continue;
    Status made = makeDir(dir, created);
    if (!made) return made;
    created.insert(std::move(dir));
  }
  return success();
}

// Both passes: what must be done before any file is written.
Status placeAndMakeTree(std::vector<placedEntry>& entries, const std::string& versionDir) {
  Status placed = placeEntries(entries, versionDir);
  if (!placed) return placed;
  return makeTree(entries, versionDir);
}

// A point the workers wait at until the calling thread lets them on (or sends
// them home): the plan made, then the names checked and the directories made.
class gate {
 public:
  // The first call decides; later ones change nothing.
  void open(bool go) {
    int pending = PENDING;
    if (state_.compare_exchange_strong(pending, go ? GO : STOP)) state_.notify_all();
  }
  // True once the gate opened to let the workers on.
  bool wait() const {
    state_.wait(PENDING);
    return state_ == GO;
  }

 private:
  enum : int { PENDING, GO, STOP };
  std::atomic<int> state_{PENDING};
};

constexpr size_t NO_FILE = SIZE_MAX;

// In what order the workers take the files, and which files may have the same
// data: a payload stores a symbolic link as the file it points to, so a tree
// with links holds the same bytes under several names.
struct writePlan {
  std::vector<std::optional<wholeFacts>> facts;  // a file's, when it can be read whole
  // The first file of each group of files with the same facts (most are alone
  // in theirs). Large files come first, largest first: a large file taken
  // last would leave the other workers idle at the end. The rest follow in
  // archive order.
  std::vector<size_t> order;
  std::vector<size_t> sameFacts;  // the next file with the same facts, or NO_FILE
};

writePlan planWrites(const zipReader& reader, const std::vector<const placedEntry*>& files) {
  writePlan plan;
  plan.facts.reserve(files.size());
  plan.sameFacts.assign(files.size(), NO_FILE);
  std::map<std::tuple<uint64_t, uint64_t, uint32_t, bool>, size_t> lastWithFacts;
  std::vector<size_t> large;
  std::vector<size_t> rest;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& facts = plan.facts.emplace_back(reader.wholeFactsOf(files[i]->entry.index));
    if (facts && facts->size >= EXTRACT_SHARED_MIN_SIZE) {
      auto [last, isFirst] = lastWithFacts.try_emplace(
          {facts->storedSize, facts->size, facts->crc, facts->deflated}, i);
      if (!isFirst) {
        plan.sameFacts[last->second] = i;
        last->second = i;
        continue;
      }
    }
    (facts && facts->size >= EXTRACT_LARGE_FILE_SIZE ? large : rest).push_back(i);
  }
  std::stable_sort(large.begin(), large.end(),
                   [&](size_t a, size_t b) { return plan.facts[a]->size > plan.facts[b]->size; });
  plan.order = std::move(large);
  plan.order.insert(plan.order.end(), rest.begin(), rest.end());
  return plan;
}

// What the workers of one extraction share.
struct workerShare {
  const payload& source;
  const fileProgress& progress;
  // The reader that lists the entries, then one worker at a time: reading an
  // entry's stored bytes whole is short beside unpacking and writing them.
  zipReader& reader;
  // Set by the calling thread before `planned` opens.
  std::vector<const placedEntry*> files;
  writePlan plan;
  // The workers start while the calling thread lists the entries; they unpack
  // once the plan is made, and write once the names are checked and the
  // directories made.
  gate planned;
  gate writing;
  std::mutex reading;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0};
  firstError failure;
  // Opening a reader parses the whole central directory, and libzip converts
  // every entry's time through the C library's time-zone lock: readers opened
  // side by side only queue on that lock, so they are opened one at a time.
  std::mutex opening;
};

// A file's stored bytes and the data they were unpacked to.
struct unpacked {
  std::string_view stored;
  std::string_view data;
};

// One worker's own means: for files read whole, a buffer and an inflater; for
// the others, streamed, a reader of its own, opened when first needed.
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

// Reads the file's stored bytes whole and unpacks them; none when they cannot
// be read whole or do not check. The first file of a group, once unpacked, is
// kept as `first`: a later file whose stored bytes are the same has the same
// data without unpacking (the same bytes and facts give the same data).
std::optional<std::string_view> unpackWhole(workerShare& share, workerTools& tools, size_t file,
                                            bool firstOfGroup, std::optional<unpacked>& first) {
  const std::optional<wholeFacts>& facts = share.plan.facts[file];
  if (!facts) return std::nullopt;
  const uint64_t index = share.files[file]->entry.index;
  if (first) {
    bool same = false;
    {
      std::lock_guard lock(share.reading);
      same = share.reader.storedBytesAre(index, *facts, first->stored);
    }
    if (same) return first->data;
    first.reset();  // its buffers serve this file
  }
  std::optional<std::string_view> stored;
  {
    std::lock_guard lock(share.reading);
    stored = share.reader.readWhole(index, *facts, tools.stored);
  }
  if (!stored) return std::nullopt;
  auto data = tools.inflater.unpack(facts->deflated, *stored, facts->size, facts->crc);
  if (data && firstOfGroup) first = unpacked{.stored = *stored, .data = *data};
  return data;
}

// Writes the non-directory entry to its target, created with the entry's
// permission (less the file-creation mask): unpacked whole when it can be and
// its data checks, else streamed, which gives the error of data that does not
// check. None, with nothing written, when a name was refused or a directory
// could not be made.
std::optional<Status> writeOne(workerShare& share, workerTools& tools, size_t file,
                               bool firstOfGroup, std::optional<unpacked>& first) {
  const placedEntry& placed = *share.files[file];
  const auto mode = static_cast<mode_t>(placed.entry.permission);
  auto data = unpackWhole(share, tools, file, firstOfGroup, first);
  if (!share.writing.wait()) return std::nullopt;
  if (data) return writeEntryFile(placed.target, mode, *data);
  auto reader = streamingReader(share, tools);
  if (!reader) return reader.error();
  return (*reader)->copyToFile(placed.entry.index, placed.target, mode);
}

// Writes a group of files with the same facts, first to last; false when
// nothing may be written.
bool writeGroup(workerShare& share, workerTools& tools, size_t head) {
  const auto fileCount = static_cast<int64_t>(share.files.size());
  std::optional<unpacked> first;
  for (size_t file = head; file != NO_FILE; file = share.plan.sameFacts[file]) {
    std::optional<Status> written = writeOne(share, tools, file, file == head, first);
    if (!written) return false;
    if (!*written) {
      share.failure.record(written->error());
      continue;
    }
    int64_t n = share.done.fetch_add(1) + 1;
    if (n % EXTRACT_PROGRESS_EVERY == 0 || n == fileCount) share.progress(n, fileCount);
  }
  return true;
}

// Writes groups of files until none is left, once the plan is made.
void runWorker(workerShare& share) {
  if (!share.planned.wait()) return;
  workerTools tools;
  for (size_t k = share.next.fetch_add(1); k < share.plan.order.size();
       k = share.next.fetch_add(1)) {
    if (!writeGroup(share, tools, share.plan.order[k])) return;
  }
}

// As many workers as the processors this process may use (a launch pinned to
// two processors gains nothing from a third worker), at most
// EXTRACT_MAX_WORKERS, at most one an entry.
int64_t workerCount(int64_t entryCount) {
  return std::min({entryCount, EXTRACT_MAX_WORKERS, static_cast<int64_t>(usableProcessors())});
}

// The workers beside the calling thread, started at once; one that starts on
// the calling thread's processor moves off it, as the calling thread keeps
// working. Joined when destroyed, after the gates are opened to send home any
// that still waits (the calling thread left early).
class helperWorkers {
 public:
  helperWorkers(workerShare& share, int64_t count) : share_(share) {
    const processorPlace maker = currentPlace();
    for (int64_t w = 0; w < count; ++w) {
      threads_.emplace_back([&share, maker] {
        leaveMakersProcessor(maker);
        runWorker(share);
      });
    }
  }
  ~helperWorkers() {
    share_.planned.open(false);
    share_.writing.open(false);
  }
  helperWorkers(const helperWorkers&) = delete;
  helperWorkers& operator=(const helperWorkers&) = delete;

 private:
  workerShare& share_;
  std::vector<std::jthread> threads_;
};

// Lists the entries, checks the names, makes the directories and writes the
// files with as many workers as workerCount gives: the others start at once
// and unpack as soon as the plan is made, and this thread joins them once the
// names are checked and the directories made. Gives the number of files, or
// the first error.
Result<int64_t> unpackEntries(const payload& source, const std::string& versionDir,
                              zipReader& reader, const fileProgress& progress) {
  workerShare share{.source = source, .progress = progress, .reader = reader};
  std::vector<placedEntry> entries;  // outlives the workers, who point into it
  Status ready = success();
  {
    helperWorkers helpers(share, workerCount(reader.entryCount()) - 1);
    entries = listEntries(reader);
    share.files = fileEntries(entries);
    share.plan = planWrites(reader, share.files);
    share.planned.open(true);
    ready = placeAndMakeTree(entries, versionDir);
    share.writing.open(static_cast<bool>(ready));
    if (ready) runWorker(share);
  }
  if (!ready) return ready.error();
  if (auto error = share.failure.get()) return *error;
  return static_cast<int64_t>(share.files.size());
}

}  // namespace

Result<std::unique_ptr<zipReader>> openPayloadArchive(const payload& source) {
  auto archive = zipReader::open(source.fd(), source.offset(), source.length());
  if (!archive) return makeError("zip: " + archive.error().text);
  return archive;
}

Status extractPayload(const payload& source, const std::string& versionDir,
                      const fileProgress& progress) {
  return extractPayload(source, openPayloadArchive(source), versionDir, progress);
}

Status extractPayload(const payload& source, Result<std::unique_ptr<zipReader>> archive,
                      const std::string& versionDir, const fileProgress& progress) {
  Status removed = removeAll(versionDir);
  if (!removed) return removed;
  Status made = makeDirs(versionDir, UNPACKED_DIR_MODE);
  if (!made) return made;
  if (!archive) return archive.error();
  const int64_t entryCount = (*archive)->entryCount();
  progress(0, entryCount);
  auto fileCount = unpackEntries(source, cleanPath(versionDir), **archive, progress);
  if (!fileCount) return fileCount.error();
  // An archive of directories alone counts its entries instead.
  const int64_t total = *fileCount > 0 ? *fileCount : entryCount;
  progress(total, total);
  return success();
}

}  // namespace zorvin
