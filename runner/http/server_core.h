// The HTTP server under the front door and the redirector: one listening
// socket, a pool of threads each running its own io_context, one coroutine
// per connection, and a close that cuts every connection at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "http/http.h"

namespace zorvin {

class serverCore {
 public:
  // Listens on host:port (port 0 picks a free one); the error is the
  // system's text, for the caller to wrap.
  static Result<std::unique_ptr<serverCore>> listen(const std::string& host, int port, int threads);
  ~serverCore();
  serverCore(const serverCore&) = delete;
  serverCore& operator=(const serverCore&) = delete;

  // Starts the threads and serves every connection with the handler; returns
  // at once. When accepting fails for good, the error becomes one line on the
  // process log and serving ends.
  void start(std::shared_ptr<requestHandler> handler);
  // Blocks until serving has ended with an error.
  void waitUntilServingEnds();
  // Closes the listener and every open connection, then stops the threads.
  void close();
  int port() const { return port_; }

 private:
  explicit serverCore(int threads);
  awaitable<void> acceptLoop();
  void dispatch(int fd, const struct sockaddr_storage& peer);
  void endServing(const std::string& error);

  std::vector<std::unique_ptr<worker>> workers_;
  // On the first worker's io_context, so it goes before the workers.
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<requestHandler> handler_;
  std::vector<std::thread> threads_;
  std::size_t nextWorker_ = 0;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable servingEnded_;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace zorvin
