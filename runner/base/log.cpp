/*
 * Puts each message and its newline into one buffer and writes it under a mutex that also guards
 * the change of descriptor, so lines from different threads do not mix and none is split between
 * two sinks.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace zorvin {
namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO;

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a broken log must never stop the hub
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(logMutex);
  writeAll(logFd, line.data(), line.size());
}

void setLogSink(int fd) {
  std::lock_guard lock(logMutex);
  logFd = fd;
}

}  // namespace zorvin
