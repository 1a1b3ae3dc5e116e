#include "opsreport/tail_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/rotating_log.h"

namespace zorvin::opsreport {
namespace {

// Each backward step reads this much more of the file's end.
constexpr size_t TAIL_READ_STEP_BYTES = 16 * 1024;

// Reads exactly `size` bytes at `offset` into `into`; false on an error.
bool readAt(int fd, off_t offset, size_t size, char* into) {
  while (size > 0) {
    ssize_t n = ::pread(fd, into, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Where the last n pieces of `text` begin, or npos when it has no more than n.
size_t lastPiecesStart(const std::string& text, int n) {
  size_t start = text.size();
  for (int newlines = 0; newlines < n; ++newlines) {
    if (start == 0) return std::string::npos;
    start = text.rfind('\n', start - 1);
    if (start == std::string::npos) return std::string::npos;
  }
  return start + 1;
}

}  // namespace

std::string TailFile(const std::string& path, int n) {
  if (n < 1) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    ::close(fd);
    return "";
  }
  // The end read so far, grown backwards a step at a time until it holds n
  // newlines, the whole file or the read limit.
  const auto size = static_cast<size_t>(facts.st_size);
  std::string end;
  for (;;) {
    size_t want = std::min({size, TAIL_READ_LIMIT_BYTES, end.size() + TAIL_READ_STEP_BYTES});
    size_t more = want - end.size();
    std::string step(more, '\0');
    if (!readAt(fd, static_cast<off_t>(size - want), more, step.data())) {
      ::close(fd);
      return "";
    }
    end.insert(0, step);
    size_t start = lastPiecesStart(end, n);
    if (start != std::string::npos) {
      ::close(fd);
      return end.substr(start);
    }
    if (want == size || want == TAIL_READ_LIMIT_BYTES) break;
  }
  ::close(fd);
  return end;
}

std::string TailLog(const std::string& path, int n) {
  std::string newest = TailFile(path, n);
  if (n < 1 || std::count(newest.begin(), newest.end(), '\n') + 1 >= n) return newest;
  // The old file ends where the new one begins: together they are the log.
  std::string joined = TailFile(oldLogName(path, 1), n) + newest;
  size_t start = lastPiecesStart(joined, n);
  return start == std::string::npos ? joined : joined.substr(start);
}

}  // namespace zorvin::opsreport
