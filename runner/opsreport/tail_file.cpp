#include "opsreport/tail_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace zorvin::opsreport {
namespace {

constexpr size_t READ_CHUNK_BYTES = 64 * 1024;

std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  std::array<char, READ_CHUNK_BYTES> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return content;
    }
    content.append(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace

std::string TailFile(const std::string& path, int n) {
  if (n < 1) return "";
  std::optional<std::string> content = readWhole(path);
  if (!content) return "";
  // The last n pieces begin after the n-th newline from the end.
  size_t start = content->size();
  for (int newlines = 0; newlines < n; ++newlines) {
    if (start == 0) return *content;
    start = content->rfind('\n', start - 1);
    if (start == std::string::npos) return *content;
  }
  return content->substr(start + 1);
}

}  // namespace zorvin::opsreport
