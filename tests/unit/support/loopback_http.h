// A one-thread HTTP server on 127.0.0.1 for tests of the hub's HTTP client
// side: it records every request and answers each with one fixed status and
// a fixed body, or never answers at all.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvin::testing {

struct RecordedRequest {
  std::string head;  // request line and header lines, up to the blank line
  std::string body;
};

class LoopbackHTTP {
 public:
  static constexpr int NEVER_ANSWER = 0;

  // Listens on a port the system picks; `status`, `body` and the extra
  // header lines `headers` ("Name: value\r\n" each) are the answer to every
  // request, NEVER_ANSWER keeps each connection open without a word.
  explicit LoopbackHTTP(int status, std::string body = "", std::string headers = "")
      : status_(status), body_(std::move(body)), headers_(std::move(headers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::pipe2(stopPipe_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHTTP() {
    ::close(stopPipe_[1]);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(stopPipe_[0]);
    ::close(listener_);
  }

  LoopbackHTTP(const LoopbackHTTP&) = delete;
  LoopbackHTTP& operator=(const LoopbackHTTP&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits until the descriptor is readable; false once the server stops.
  bool readable(int fd) {
    pollfd fds[] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    return (fds[1].revents == 0) && (fds[0].revents != 0);
  }

  static size_t contentLength(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
  }

  // Reads one request; false when the peer or the server stopped first.
  bool readRequest(int fd, RecordedRequest& request) {
    std::string data;
    size_t headEnd = std::string::npos;
    while (true) {
      if (headEnd == std::string::npos) headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos &&
          data.size() >= headEnd + 4 + contentLength(data.substr(0, headEnd))) {
        break;
      }
      if (!readable(fd)) return false;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
    }
    request.head = data.substr(0, headEnd);
    request.body = data.substr(headEnd + 4);
    return true;
  }

  void serve() {
    while (readable(listener_)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      RecordedRequest request;
      if (readRequest(fd, request)) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (status_ == NEVER_ANSWER) {
        held_.push_back(fd);
        continue;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Test\r\n" + headers_ +
                           "Content-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
      // The client may close before it took the whole answer.
      [[maybe_unused]] ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  const int status_;
  const std::string body_;
  const std::string headers_;
  int listener_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::vector<int> held_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace zorvin::testing
