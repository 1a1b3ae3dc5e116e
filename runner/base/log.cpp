/*
 * Brings the hub's own lines and its children's output together in logBytes, which holds one mutex
 * for the whole write, so the sink cannot change midway. A log file, while set, goes before the
 * descriptor; setLogSink then only changes what is used once the file is null again. The pipe's
 * thread feeds the same function.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/rotating_log.h"

namespace zorvin {
namespace {

// How much of children's output the log's pipe takes at a time.
constexpr size_t LOG_PIPE_READ_BYTES = 16 * 1024;

struct logState {
  std::mutex mutex;
  int fd = STDERR_FILENO;
  std::shared_ptr<rotatingLog> file;
};

// Never destroyed: the pipe's thread may still write while the process ends.
logState& sink() {
  static auto* state = new logState;
  return *state;
}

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

void pumpToLog(int readEnd) {
  std::string buffer(LOG_PIPE_READ_BYTES, '\0');
  for (;;) {
    ssize_t n = ::read(readEnd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A chunk can end in the middle of a line; only the chunk is written whole, so other log lines
    // may come between its pieces.
    logBytes(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(readEnd);
}

}  // namespace

void logLine(std::string_view message) {
  // Joined first so that text and newline go out under one lock; with two calls another thread's
  // bytes could come between them.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  logBytes(line);
}

void logBytes(std::string_view bytes) {
  logState& state = sink();
  std::lock_guard lock(state.mutex);
  if (state.file) {
    state.file->write(bytes);
  } else {
    writeAll(state.fd, bytes.data(), bytes.size());
  }
}

void setLogSink(int fd) {
  std::lock_guard lock(sink().mutex);
  sink().fd = fd;
}

void setLogFile(std::shared_ptr<rotatingLog> file) {
  std::lock_guard lock(sink().mutex);
  sink().file = std::move(file);
}

Result<int> openLogPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return makeError(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  // The detached thread owns the read end and closes it itself at end of input or on a read error.
  std::thread(pumpToLog, fds[0]).detach();
  return fds[1];
}

}  // namespace zorvin
