#include "opsreport/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/durable_file.h"
#include "core/no_space.h"
#include "opsreport/send.h"

namespace zorvin::opsreport {
namespace {

constexpr mode_t PENDING_FILE_MODE = 0600;
// A trim keeps at most this share of the limit, so that it is not needed
// again at the next event.
constexpr size_t TRIM_KEEP_DIVISOR = 2;
// What a trim reads of the file at a time.
constexpr size_t PENDING_READ_BLOCK_BYTES = 64 * 1024;

struct heldEvent {
  std::string path;
  std::string line;
};

std::mutex pendingMutex;
std::deque<heldEvent> held;
// Events dropped from memory, told in the file that next takes a line.
size_t droppedFromMemory = 0;

std::optional<size_t> fileSize(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  return static_cast<size_t>(facts.st_size);
}

std::string droppedLine(size_t count) {
  return eventBody({.event = EVENTS_DROPPED_EVENT,
                    .message = std::to_string(count) + " older events were dropped",
                    .detail = std::to_string(count)}) +
         "\n";
}

// The count a dropped line tells, 0 for any other line.
size_t droppedCount(std::string_view line) {
  try {
    auto event = nlohmann::json::parse(line);
    if (event.value("event", "") != EVENTS_DROPPED_EVENT) return 0;
    std::string detail = event.value("detail", "");
    size_t count = 0;
    std::from_chars(detail.data(), detail.data() + detail.size(), count);
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

// The whole lines of the text, each with its newline; a torn last one is not
// a line.
std::vector<std::string_view> wholeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// The bytes of the file from `from` to `to`; empty when it cannot be read.
std::string readRange(const std::string& path, size_t from, size_t to) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string bytes(to - from, '\0');
  ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
  ::close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// The events in the file's lines before `offset`, read a block at a time; a
// count line among them counts as the events it tells of.
size_t eventsBefore(const std::string& path, size_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t lines = 0;
  std::string block(PENDING_READ_BLOCK_BYTES, '\0');
  for (size_t done = 0; done < offset;) {
    ssize_t n =
        ::pread(fd, block.data(), std::min(block.size(), offset - done), static_cast<off_t>(done));
    if (n <= 0) break;
    lines += static_cast<size_t>(std::count(block.data(), block.data() + n, '\n'));
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Only a trim writes a count line, and always as the first line.
  std::string start = readRange(path, 0, std::min(offset, PENDING_READ_BLOCK_BYTES));
  auto first = wholeLines(start);
  if (!first.empty()) {
    if (size_t told = droppedCount(first.front()); told > 0) lines += told - 1;
  }
  return lines;
}

// The file rewritten with its newest lines (at most half the limit) and the
// new one, behind one line that tells how many were dropped, those of
// earlier trims and those lost from memory included.
bool rewriteTrimmed(const std::string& path, size_t size, const std::string& line, size_t limit,
                    size_t alsoDropped) {
  size_t keepBytes = limit / TRIM_KEEP_DIVISOR;
  size_t from = size > keepBytes ? size - keepBytes : 0;
  std::string end = readRange(path, from, size);
  // The kept part begins with a whole line.
  if (from > 0) {
    size_t newline = end.find('\n');
    size_t skip = newline == std::string::npos ? end.size() : newline + 1;
    end.erase(0, skip);
    from += skip;
  }
  size_t dropped = eventsBefore(path, from) + alsoDropped;
  std::string kept;
  for (std::string_view piece : wholeLines(end)) {
    size_t told = droppedCount(piece);
    if (told > 0) {
      dropped += told;
    } else {
      kept += piece;
    }
  }
  std::string content = (dropped > 0 ? droppedLine(dropped) : "") + kept + line;
  Status written = writeFileDurably(path, content, PENDING_FILE_MODE);
  if (!written) noteIfNoSpace(written.error().text);
  return static_cast<bool>(written);
}

// Appends one line within the limit; false when it could not be written.
bool appendWithin(const std::string& path, const std::string& line, size_t limit,
                  size_t alsoDropped) {
  size_t size = fileSize(path).value_or(0);
  if (size + line.size() <= limit && alsoDropped == 0) {
    Status appended = appendDurably(path, line, PENDING_FILE_MODE);
    if (appended) return true;
    noteIfNoSpace(appended.error().text);
    // A full disk may take part of the line: the file goes back to its whole
    // lines, so that the next append does not continue a torn one.
    if (fileSize(path).value_or(size) > size)
      (void)::truncate(path.c_str(), static_cast<off_t>(size));
    return false;
  }
  return rewriteTrimmed(path, size, line, limit, alsoDropped);
}

// With the lock held: appends what is held, oldest first, until one fails.
void appendHeld(size_t limit) {
  while (!held.empty()) {
    const heldEvent& next = held.front();
    if (!appendWithin(next.path, next.line, limit, droppedFromMemory)) return;
    droppedFromMemory = 0;
    held.pop_front();
  }
}

}  // namespace

void keepEvent(const std::string& path, const std::string& json, size_t limit) {
  if (path.empty()) return;
  std::lock_guard lock(pendingMutex);
  held.push_back({path, json + "\n"});
  if (held.size() > HELD_EVENTS_LIMIT) {
    held.pop_front();
    ++droppedFromMemory;
  }
  appendHeld(limit);
}

void appendHeldEvents(size_t limit) {
  std::lock_guard lock(pendingMutex);
  appendHeld(limit);
}

size_t heldEventCount() {
  std::lock_guard lock(pendingMutex);
  return held.size();
}

}  // namespace zorvin::opsreport
