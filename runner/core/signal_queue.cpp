/*
 * The handler writes one byte into a pipe, and a detached thread reads it and offers an item to
 * the queue, so the queue is touched from an ordinary thread and not from the handler.
 */
#include "core/signal_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace zorvin {
namespace {

RequestQueue signals;
int wakePipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
void onSignal(int) {
  // The interrupted code may be about to read its own errno, which the write can change.
  int savedErrno = errno;
  char byte = 1;
  (void)!::write(wakePipe[1], &byte, 1);
  errno = savedErrno;
}

void forwardSignals() {
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(wakePipe[0], &byte, 1);
    if (n == 1) {
      signals.offer();
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void install() {
  if (::pipe(wakePipe) != 0) return;
  for (int fd : wakePipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);  // a flood of signals must not block the handler
  // Pipe and reader come before the handlers, so the first signal already has somewhere to go.
  std::thread(forwardSignals).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

RequestQueue& registerSignalQueue() {
  static std::once_flag once;
  std::call_once(once, install);
  return signals;
}

}  // namespace zorvin
