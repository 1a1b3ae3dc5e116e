#include "base/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zorvin {
namespace {

using clock = std::chrono::steady_clock;

// A peer that closes must not end the hub with SIGPIPE; macOS has no
// MSG_NOSIGNAL, and the hub ignores SIGPIPE there anyway.
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// The most of an answer a probe reads before it closes; an answer check's
// answer is a short page.
constexpr size_t ANSWER_READ_LIMIT_BYTES = 64 * 1024;

int remainingMs(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A connected non-blocking socket, or -1 when none is connected by the deadline.
int connectSocket(const addrinfo* address, clock::time_point deadline) {
  int fd = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd watch{fd, POLLOUT, 0};
    if (::poll(&watch, 1, remainingMs(deadline)) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  if (connected) return fd;
  ::close(fd);
  return -1;
}

// Reads the rest of an answer until the peer closes, the deadline passes or
// ANSWER_READ_LIMIT_BYTES came: closing with unread bytes resets the
// connection, and a server sees its answer broken off.
void readRest(int fd, clock::time_point deadline) {
  char buffer[4096];
  for (size_t read = 0; read < ANSWER_READ_LIMIT_BYTES;) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, remainingMs(deadline)) != 1) return;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) read += static_cast<size_t>(n);
  }
}

// Sends the request and waits for the first byte of an answer.
bool answers(int fd, const std::string& request, clock::time_point deadline) {
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd watch{fd, POLLOUT, 0};
    if (::poll(&watch, 1, remainingMs(deadline)) != 1) return false;
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, SEND_FLAGS);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, remainingMs(deadline)) != 1) return false;
    char byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) {
      readRest(fd, deadline);
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
  }
}

// The first connected socket of host:port, each address given the timeout;
// -1 when none connects.
int connectHost(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses) != 0) return -1;
  int fd = -1;
  for (addrinfo* address = addresses; address != nullptr && fd < 0; address = address->ai_next) {
    fd = connectSocket(address, clock::now() + timeout);
  }
  ::freeaddrinfo(addresses);
  return fd;
}

}  // namespace

bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout) {
  int fd = connectHost(host, port, timeout);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool tcpAnswers(const std::string& host, int port, const std::string& request,
                std::chrono::milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  int fd = connectHost(host, port, timeout);
  if (fd < 0) return false;
  bool answered = answers(fd, request, deadline);
  ::close(fd);
  return answered;
}

}  // namespace zorvin
