// Loopback helpers for the launcher's tests: free ports, a small HTTP client,
// and a stand-in for a running hub that answers "/desk/status" and
// "/desk/stop" the way the tests script it.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvin::testing {

// A socket bound to a free loopback port, listening or not.
inline int boundSocket(int port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

struct httpReply {
  long status = 0;                             // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

inline httpReply httpGet(const std::string& url) {
  httpReply reply;
  CURL* curl = curl_easy_init();
  auto onBody = +[](char* data, size_t size, size_t count, void* out) {
    static_cast<httpReply*>(out)->body.append(data, size * count);
    return size * count;
  };
  auto onHeader = +[](char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<httpReply*>(out)->headers[name] = value;
    }
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_easy_cleanup(curl);
  return reply;
}

// A stand-in for a running hub on a loopback port. "/desk/status" answers
// the scripted body; "/desk/stop" answers 202 and then stops listening, as a
// hub that shuts down.
class fakeHub {
 public:
  explicit fakeHub(std::string statusBody) : statusBody_(std::move(statusBody)) {
    listener_ = boundSocket(0, true);
    port_ = portOf(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeHub() {
    stop();
    thread_.join();
  }
  int port() const { return port_; }
  // The request heads received, in order ("POST /desk/stop\r\n<headers>").
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void stop() {
    int fd = listener_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  void serve() {
    for (;;) {
      int fd = listener_.load();
      if (fd < 0) return;
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
      if (head.empty()) {  // a bare connect, as a port probe makes
        ::close(client);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      bool stopping = head.rfind("POST /desk/stop", 0) == 0;
      std::string body = stopping ? "" : statusBody_;
      std::string answer = std::string(stopping ? "HTTP/1.1 202 Accepted" : "HTTP/1.1 200 OK") +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
      if (stopping) stop();
    }
  }

  std::string statusBody_;
  std::atomic<int> listener_{-1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace zorvin::testing
