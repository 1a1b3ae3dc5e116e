// The reverse proxy to one upstream service: the request rewritten as a
// single-upstream proxy does, both bodies streamed, keep-alive connections
// pooled per serving thread, protocol upgrades turned into a byte pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/answer_record.h"
#include "http/http.h"
#include "http/idle_upstreams.h"
#include "http/request_url.h"

namespace zorvin {

class reverseProxy {
 public:
  // The upstream base URL, "http://host:port" with an optional path. A URL
  // that does not parse makes every request fail with 503. At most
  // `idleLimit` idle connections are kept per serving thread.
  // With `checkedListenerOnly`, a request is passed on only while the
  // upstream port's listener is checked as the hub's own
  // (core/listener_check.h), and answered 503 otherwise.
  // Each answer the upstream gives is noted in `answers` when there is one.
  explicit reverseProxy(std::string_view upstreamURL,
                        std::size_t idleLimit = UPSTREAM_IDLE_CONNECTIONS,
                        bool checkedListenerOnly = false, answerRecord* answers = nullptr);

  // Sends the request (header read, body waiting) to the upstream at the
  // URL's path and query and streams the answer back. When the upstream
  // cannot be reached or fails before answering, answers 503 "the hub service
  // is still starting: <error>". True when the client connection may carry
  // another request.
  awaitable<bool> forward(clientConnection& client, requestParser& parser,
                          const requestFacts& facts, const requestURL& url) const;

 private:
  // What became of sending a request upstream.
  struct exchange {
    // The connection whose answer header has been read; null on failure.
    std::unique_ptr<upstreamConnection> upstream;
    std::string failure;
    bool clientGone = false;  // the client went away meanwhile
    bool bodyTaken = false;   // some of the request body was read
  };

  // Sends the request (with one more try where that is safe) and reads the
  // answer header into `answer`.
  awaitable<exchange> send(clientConnection& client, requestParser& parser, bool head,
                           bool sendContinue, std::optional<responseParser>& answer) const;
  // Streams the answer to the client, or joins the two connections after a
  // 101; true when the client connection may carry another request.
  awaitable<bool> passAnswer(clientConnection& client, const requestFacts& facts, bool upgrading,
                             std::unique_ptr<upstreamConnection>& upstream,
                             responseParser& answer) const;
  // Writes an answer whose body the upstream's buffer holds whole, header and
  // body in one write, after giving the upstream connection back (`reusable`)
  // or closing it: it is done with once the answer is read, and holding it
  // until the client's write completes would leave the pool empty for the
  // next requests of a burst, each then opening a connection of its own. True
  // when the answer was written.
  awaitable<bool> passAnswerInHand(clientConnection& client, const http::response_header<>& header,
                                   std::size_t bodySize,
                                   std::unique_ptr<upstreamConnection> upstream,
                                   bool reusable) const;
  void rewriteRequest(http::request<http::buffer_body>& request, const requestURL& url,
                      const std::string& remoteAddress, const std::string& upgrade,
                      bool chunked) const;
  // An idle connection when `pooled` allows one (looked at first when
  // `checkOpen`), else a new one; null with the failure text when none can
  // be had. `reused` tells which.
  awaitable<std::unique_ptr<upstreamConnection>> acquire(worker& home, bool pooled, bool checkOpen,
                                                         bool& reused, std::string& failure) const;
  void release(worker& home, std::unique_ptr<upstreamConnection> connection) const;

  std::string authority_;  // "host:port", the Host for a request without one
  std::string basePath_;
  std::optional<tcp::endpoint> endpoint_;
  std::string badURL_;  // why the URL did not parse
  std::size_t idleLimit_;
  // The upstream port's check; null when not asked for.
  const std::atomic<bool>* listenerChecked_ = nullptr;
  answerRecord* answers_;
};

}  // namespace zorvin
