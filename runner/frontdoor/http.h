// The one header of the hub's HTTP units: Boost.Asio and Boost.Beast with
// C++20 coroutines, and the pieces the front door, the proxy and the
// redirector share. Only the units that serve HTTP include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frontdoor/answers.h"

namespace zorvin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;
template <typename T>
using awaitable = asio::awaitable<T>;

// Every asynchronous call of these units gives its error as a value.
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The largest request or response header accepted: 1 MiB.
inline constexpr std::uint32_t HEADER_LIMIT = 1 << 20;
// A request body the hub does not use is read and dropped up to this size,
// so that the connection can be kept; a larger one closes it.
inline constexpr std::uint64_t UNREAD_BODY_LIMIT = 256 << 10;

using requestParser = http::request_parser<http::buffer_body>;
using responseParser = http::response_parser<http::buffer_body>;

// A connection to an upstream service and the bytes read past its last
// answer.
struct upstreamConnection {
  explicit upstreamConnection(asio::io_context& context) : socket(context) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
};

struct clientConnection;

// The state of one serving thread. Each thread runs its own io_context, so
// nothing here needs a lock.
struct worker {
  worker() = default;
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  // The pooled sockets belong to the io_context and must go before it.
  ~worker() { idle.clear(); }

  // The open client connections, closed at once when the server closes.
  std::unordered_set<clientConnection*> clients;
  // Idle keep-alive connections per upstream (keyed by its proxy).
  std::unordered_map<const void*, std::vector<std::unique_ptr<upstreamConnection>>> idle;
  // Declared after the sets so that it goes before them, destroying the
  // suspended sessions while the sets still exist.
  asio::io_context context{1};
  // Keeps the thread's run() going while no connection is open.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
};

// One client connection: the socket, the bytes read past the last request
// header, and the peer as "host:port" ("[host]:port" for IPv6).
struct clientConnection {
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string remoteAddress;
  worker& home;
};

// What a server does with each request whose header has been read.
class requestHandler {
 public:
  virtual ~requestHandler() = default;
  // Answers the request, reading its body if it has one; true when the
  // connection may carry another request.
  virtual awaitable<bool> handle(clientConnection& client, requestParser& parser) = 0;
};

// What the answer to a request depends on, taken before a proxy rewrites
// the request's header.
struct requestFacts {
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;
};
requestFacts factsOf(const requestParser& parser);

// Sets the header limit and lifts the body limit.
void setLimits(requestParser& parser);
void setLimits(responseParser& parser);

// Reads and drops the rest of the request body, at most UNREAD_BODY_LIMIT
// bytes; true when the whole body was read.
awaitable<bool> discardBody(clientConnection& client, requestParser& parser);

// Writes an answer of the hub's own (its body left out for HEAD). When the
// connection is to be kept, an unread request body is dropped first; true
// when the connection may carry another request.
awaitable<bool> sendAnswer(clientConnection& client, requestParser& parser,
                           const requestFacts& facts, const httpAnswer& answer);

// A socket opened close-on-exec, so that no child process keeps it open.
errorCode openCloseOnExec(tcp::socket& socket, const tcp& protocol);
errorCode openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol);

}  // namespace zorvin
