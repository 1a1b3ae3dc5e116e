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
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/answers.h"
#include "http/idle_upstreams.h"
#include "http/pipe_poller.h"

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

// Beast stores one field in less than 64 KiB.
inline constexpr std::size_t FIELD_LIMIT = 65535;

// A parser with the header limit set and no body limit. A field too long for
// Beast to store counts as a too large header, rather than an exception
// thrown from inside the read.
//
// The fields of a chunked body's trailer are kept apart from the header:
// merged into it they would reach the next hop as header fields the client
// never sent in the head (a second Host, Authorization, X-Forwarded-For).
// A Content-Length that the parser accepted as a list of equal values
// ("5, 5", or the field twice) is kept once, as the one number, so that the
// next hop cannot read it another way.
template <bool isRequest>
class messageParser : public http::parser<isRequest, http::buffer_body> {
 public:
  messageParser() {
    this->header_limit(HEADER_LIMIT);
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // The trailer's fields, once the body has been read.
  const http::fields& trailer() const { return trailer_; }

 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     errorCode& error) override {
    if (nameText.size() + 2 > FIELD_LIMIT || value.size() + 2 > FIELD_LIMIT) {
      error = http::error::header_limit;
      return;
    }
    if (this->is_header_done()) {
      trailer_.insert(name, nameText, value);
      return;
    }
    if (name == http::field::content_length) {
      // Beast has checked that every value of the list is the same number.
      if (this->get().count(http::field::content_length) > 0) return;
      value = value.substr(0, value.find_first_of(", \t"));
    }
    this->get().insert(name, nameText, value);
  }

  http::fields trailer_;
};

using requestParser = messageParser<true>;
using responseParser = messageParser<false>;

// A connection to an upstream service and the bytes read past its last
// answer.
struct upstreamConnection {
  explicit upstreamConnection(asio::io_context& context) : socket(context) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
};

struct clientConnection;

// The piece of a body or a pipe moved per read and write.
inline constexpr std::size_t RELAY_BUFFER_SIZE = 32 << 10;
// Spare relay buffers a serving thread keeps after a busy moment.
inline constexpr std::size_t SPARE_BUFFERS_KEPT = 64;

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
  idleUpstreams idle;
  // Relay buffers given back, kept for the next body: fresh memory costs a
  // page fault per page, which dominates moving a body of some kilobytes.
  std::vector<std::unique_ptr<char[]>> spareBuffers;
  // Declared after the sets so that it goes before them, destroying the
  // suspended sessions while the sets still exist.
  asio::io_context context{1};
  // Keeps the thread's run() going while no connection is open.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
  // The byte pipes' readiness set, made with the thread's first pipe. It goes
  // before the io_context; a pipe destroyed with the io_context leaves it be.
  std::unique_ptr<pipePoller> pipes;
};

// The time limit the server keeps on a client connection: once it passes,
// whatever the connection waits for is cut.
class connectionDeadline {
 public:
  virtual void armUntil(std::chrono::steady_clock::time_point until) = 0;
  virtual void disarm() = 0;

 protected:
  ~connectionDeadline() = default;
};

// One client connection: the socket, the bytes read past the last request
// header, and the peer as "host:port" ("[host]:port" for IPv6).
struct clientConnection {
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string remoteAddress;
  worker& home;
  // When what the connection waits for is cut: the read of a request
  // header, or the client's side of a body (see BODY_MIN_RATE).
  std::chrono::steady_clock::time_point readUntil = std::chrono::steady_clock::time_point::max();
  // The server's limit on this connection; null where no server keeps one.
  connectionDeadline* deadline = nullptr;
};

// A body's client, sending a request body or taking an answer's, must keep
// to this rate once BODY_GRACE has passed, counting only the time the hub
// waits for it: a body that trickles would hold its descriptors (and an
// upstream's) for as long as it likes. WebSocket pipes are left alone.
inline constexpr std::uint64_t BODY_MIN_RATE = 1024;  // bytes per second
inline constexpr auto BODY_GRACE = std::chrono::seconds(10);

// Holds a body's client to BODY_MIN_RATE: each wait for it is limited to the
// grace period plus what its bytes so far earn, less the time it has taken
// already. Does nothing for a connection without a deadline.
class clientPace {
 public:
  explicit clientPace(clientConnection& client) : deadline_(client.deadline) {}
  ~clientPace() {
    if (deadline_ != nullptr) deadline_->disarm();
  }
  clientPace(const clientPace&) = delete;
  clientPace& operator=(const clientPace&) = delete;

  // Before the hub waits for the client.
  void waiting() {
    if (deadline_ == nullptr) return;
    began_ = std::chrono::steady_clock::now();
    auto earned = std::chrono::microseconds(moved_ * MICROS_PER_SECOND / BODY_MIN_RATE);
    deadline_->armUntil(began_ + BODY_GRACE + earned - waited_);
  }
  // After the wait ended with `count` bytes moved.
  void moved(std::size_t count) {
    if (deadline_ == nullptr) return;
    waited_ += std::chrono::steady_clock::now() - began_;
    moved_ += count;
    deadline_->disarm();
  }

 private:
  static constexpr std::uint64_t MICROS_PER_SECOND = 1000000;
  connectionDeadline* deadline_;
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::duration waited_{};
  std::uint64_t moved_ = 0;
};

// A relay buffer of RELAY_BUFFER_SIZE bytes, taken from the thread's spares
// and given back when done.
class relayBuffer {
 public:
  explicit relayBuffer(worker& home);
  ~relayBuffer();
  relayBuffer(const relayBuffer&) = delete;
  relayBuffer& operator=(const relayBuffer&) = delete;
  char* data() { return bytes_.get(); }

 private:
  worker& home_;
  std::unique_ptr<char[]> bytes_;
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

// Reads and drops the rest of the request body, at most UNREAD_BODY_LIMIT
// bytes; true when the whole body was read.
awaitable<bool> discardBody(clientConnection& client, requestParser& parser);

// Writes an answer of the hub's own (its body left out for HEAD). When the
// connection is to be kept, an unread request body is dropped first; true
// when the connection may carry another request.
awaitable<bool> sendAnswer(clientConnection& client, requestParser& parser,
                           const requestFacts& facts, const httpAnswer& answer);

// The current time as an HTTP "Date" value ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string_view httpDate();

// A socket opened close-on-exec, so that no child process keeps it open.
errorCode openCloseOnExec(tcp::socket& socket, const tcp& protocol);
errorCode openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol);

}  // namespace zorvin
