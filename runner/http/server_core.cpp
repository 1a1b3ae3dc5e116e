#include "http/server_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

// A client buffer starts with room for a usual request header; a browser's
// with many cookies grows it. Thousands of clients hold one each.
constexpr std::size_t CLIENT_BUFFER_START = 1024;
// A client buffer grown past this size by a large header is given back.
constexpr std::size_t CLIENT_BUFFER_KEEP = 64 << 10;
// A request header must arrive whole this long after it began (or after the
// connection opened); an idle keep-alive connection waits this long for its
// next request. nginx's defaults are 60 s and 75 s. Bodies are held to a
// minimum rate (BODY_MIN_RATE); WebSocket pipes have no limit.
constexpr auto HEADER_TIME_LIMIT = 30s;
constexpr auto IDLE_TIME_LIMIT = 75s;
// After a temporary accept failure (no descriptors left, say) the server
// waits before it tries again, twice as long each time up to the maximum.
constexpr auto ACCEPT_RETRY_FIRST = 5ms;
constexpr auto ACCEPT_RETRY_MAX = 1s;
// A shortage that lasts is logged again at most this often.
constexpr auto ACCEPT_SHORTAGE_LOG_INTERVAL = 60s;

int acceptCloseOnExec(int listener, sockaddr_storage* peer) {
  socklen_t length = sizeof *peer;
  auto* address = reinterpret_cast<sockaddr*>(peer);
#ifdef __APPLE__
  int fd = ::accept(listener, address, &length);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return ::accept4(listener, address, &length, SOCK_CLOEXEC);
#endif
}

bool temporaryAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Logs why accepting pauses (a temporary failure, the connection budget), at
// most once per interval: the clients wait in the listen queue meanwhile,
// and nothing else would tell why.
void logWait(int port, const std::string& reason,
             std::optional<std::chrono::steady_clock::time_point>& lastLogged) {
  auto now = std::chrono::steady_clock::now();
  if (lastLogged && now - *lastLogged < ACCEPT_SHORTAGE_LOG_INTERVAL) return;
  lastLogged = now;
  logLine("accept :" + std::to_string(port) + ": " + reason + "; new connections wait");
}

// The peer as "host:port", an IPv6 host in brackets. An IPv4 client of the
// dual-stack listener arrives IPv4-mapped and is written as IPv4.
std::string peerText(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    std::string port = std::to_string(ntohs(v6.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, host, sizeof host);
      return std::string(host) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + port;
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
  ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// The canned answer to a request that cannot be read as HTTP, or whose end
// two servers could see in different places; the connection closes after it.
std::string malformedAnswer(const errorCode& error) {
  std::string_view status = error == http::error::header_limit
                                ? "431 Request Header Fields Too Large"
                                : "400 Bad Request";
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
         "Date: " + std::string(httpDate()) + "\r\nConnection: close\r\n\r\n" + std::string(status);
}

// Whether the request's framing is ambiguous: two Host headers (two
// upstreams could read two hosts), or a Transfer-Encoding whose last coding
// is not "chunked", whose body would otherwise be read as the next request.
bool ambiguousRequest(const http::request<http::buffer_body>& request) {
  if (request.count(http::field::host) > 1) return true;
  std::string_view last;
  bool any = false;
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    any = true;
    std::string_view value = field.value();
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view coding = trimSpace(value.substr(start, comma - start));
      // A "chunked" anywhere but last counts as ambiguous as well.
      if (!last.empty() && beast::iequals(last, "chunked")) return true;
      last = coding;
      start = comma + 1;
    }
  }
  return any && !beast::iequals(last, "chunked");
}

// Cuts a client's pending read when its time runs out. Arming and disarming
// only set the connection's deadline: one wait is pending at a time, and when
// it fires before the deadline it waits again until then. Only a deadline
// earlier than the pending wait's sets the timer anew, so that a request
// costs no timer operation. The wait holds the connection weakly: a wait that
// fires after the session ended finds nothing.
class readDeadline final : public connectionDeadline {
 public:
  explicit readDeadline(const std::shared_ptr<clientConnection>& client)
      : client_(*client), watch_(std::make_shared<watch>(client)) {
    client_.deadline = this;
  }
  ~readDeadline() {
    client_.deadline = nullptr;
    watch_->timer.cancel();
  }
  readDeadline(const readDeadline&) = delete;
  readDeadline& operator=(const readDeadline&) = delete;

  void arm(std::chrono::steady_clock::duration limit) {
    armUntil(std::chrono::steady_clock::now() + limit);
  }

  void armUntil(std::chrono::steady_clock::time_point until) override {
    client_.readUntil = until;
    if (!watch_->waiting || watch_->timer.expiry() > client_.readUntil) {
      wait(watch_, client_.readUntil);
    }
  }

  void disarm() override { client_.readUntil = std::chrono::steady_clock::time_point::max(); }

 private:
  struct watch {
    explicit watch(const std::shared_ptr<clientConnection>& client)
        : timer(client->socket.get_executor()), client(client) {}
    asio::steady_timer timer;
    std::weak_ptr<clientConnection> client;
    bool waiting = false;
  };

  // A wait set anew cancels the one before it, whose handler then does nothing.
  static void wait(const std::shared_ptr<watch>& self,
                   std::chrono::steady_clock::time_point until) {
    self->waiting = true;
    self->timer.expires_at(until);
    self->timer.async_wait([self](const errorCode& error) {
      if (error) return;
      self->waiting = false;
      auto client = self->client.lock();
      if (!client || client->readUntil == std::chrono::steady_clock::time_point::max()) return;
      if (client->readUntil > std::chrono::steady_clock::now()) {
        wait(self, client->readUntil);
        return;
      }
      errorCode ignored;
      client->socket.cancel(ignored);
    });
  }

  clientConnection& client_;
  std::shared_ptr<watch> watch_;
};

// Reads the next request header. A new connection, or a request already
// begun, has HEADER_TIME_LIMIT for the whole header; an idle keep-alive
// connection has IDLE_TIME_LIMIT for its first byte, then the same. Beast's
// read gives nothing back before the whole header has come, so the first
// byte after an idle wait is read here, without the parser.
awaitable<errorCode> readHeader(clientConnection& client, requestParser& parser,
                                readDeadline& deadline, bool newConnection) {
  if (!newConnection && client.buffer.size() == 0) {
    deadline.arm(IDLE_TIME_LIMIT);
    auto room = client.buffer.prepare(beast::read_size(client.buffer, CLIENT_BUFFER_START));
    auto [idleError, count] = co_await client.socket.async_read_some(room, useTuple);
    if (idleError) {
      deadline.disarm();
      co_return idleError;
    }
    client.buffer.commit(count);
  }
  deadline.arm(HEADER_TIME_LIMIT);
  errorCode error;
  while (!error && !parser.is_header_done()) {
    auto [readError, count] =
        co_await http::async_read_some(client.socket, client.buffer, parser, useTuple);
    error = readError;
  }
  deadline.disarm();
  co_return error;
}

// A peer that went away needs no answer.
bool connectionGone(const errorCode& error) {
  return error == http::error::end_of_stream || error == http::error::partial_message ||
         error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

// Unregisters a connection from its worker when the session ends, however
// it ends.
struct registration {
  registration(worker& home, clientConnection* client) : home(home), client(client) {
    home.clients.insert(client);
  }
  ~registration() { home.clients.erase(client); }
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;
  worker& home;
  clientConnection* client;
};

awaitable<void> session(worker& home, tcp::socket socket, std::string remoteAddress,
                        [[maybe_unused]] connectionCap::ticket place,
                        std::shared_ptr<requestHandler> handler) {
  // `place` holds the client address's place under its cap while the session lasts.
  auto shared = std::make_shared<clientConnection>(std::move(socket), beast::flat_buffer(),
                                                   std::move(remoteAddress), home);
  clientConnection& client = *shared;
  registration registered(home, &client);
  readDeadline deadline(shared);
  errorCode ignored;
  client.socket.set_option(tcp::no_delay(true), ignored);
  client.buffer.reserve(CLIENT_BUFFER_START);
  try {
    for (bool first = true;; first = false) {
      requestParser parser;
      errorCode error = co_await readHeader(client, parser, deadline, first);
      if (!error && ambiguousRequest(parser.get())) error = http::error::bad_field;
      if (error) {
        if (!connectionGone(error)) {
          std::string answer = malformedAnswer(error);
          [[maybe_unused]] auto [writeError, written] =
              co_await asio::async_write(client.socket, asio::buffer(answer), useTuple);
        }
        break;
      }
      bool keep = co_await handler->handle(client, parser);
      if (!keep) break;
      if (client.buffer.capacity() > CLIENT_BUFFER_KEEP) {
        client.buffer.shrink_to_fit();
        client.buffer.reserve(CLIENT_BUFFER_START);
      }
    }
  } catch (const std::exception&) {
    // A request the hub cannot hold (a forwarded header grown past what
    // Beast can store, say) ends its own connection and nothing else.
  }
  client.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Binds and listens without blocking; the IPv6 wildcard takes IPv4 clients
// as well.
errorCode openAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  errorCode error = openCloseOnExec(acceptor, endpoint.protocol());
  if (!error && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), error);
  }
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) acceptor.non_blocking(true, error);
  return error;
}

}  // namespace

serverCore::serverCore(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) workers_.push_back(std::make_unique<worker>());
}

Result<std::unique_ptr<serverCore>> serverCore::listen(const std::string& host, int port,
                                                       int threads) {
  std::unique_ptr<serverCore> server(new serverCore(threads));
  errorCode error;
  auto address = asio::ip::make_address(host, error);
  if (error) return makeError(error.message());
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& acceptor = server->acceptor_.emplace(server->workers_.front()->context);
  error = openAndListen(acceptor, endpoint);
  // Without IPv6 on this computer, every interface means every IPv4 one.
  bool noIPv6 = error == asio::error::address_family_not_supported ||
                error == boost::system::errc::address_not_available;
  if (noIPv6 && address.is_v6() && address.is_unspecified()) {
    acceptor.close(error);
    error = openAndListen(acceptor, tcp::endpoint(tcp::v4(), endpoint.port()));
  }
  if (error) return makeError(error.message());
  server->port_ = acceptor.local_endpoint(error).port();
  return server;
}

serverCore::~serverCore() {
  close();
}

void serverCore::start(std::shared_ptr<requestHandler> handler) {
  handler_ = std::move(handler);
  asio::co_spawn(workers_.front()->context, acceptLoop(), asio::detached);
  for (auto& home : workers_) {
    threads_.emplace_back([&context = home->context] {
      // A handler that throws must not take the hub down with it.
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& error) {
          logLine(std::string("front door: ") + error.what());
        }
      }
    });
  }
}

awaitable<void> serverCore::acceptLoop() {
  auto retryWait = std::chrono::duration_cast<std::chrono::milliseconds>(ACCEPT_RETRY_FIRST);
  asio::steady_timer pause(acceptor_->get_executor());
  std::optional<std::chrono::steady_clock::time_point> shortageLogged;
  for (;;) {
    auto [waitError] = co_await acceptor_->async_wait(tcp::acceptor::wait_read, useTuple);
    if (waitError) {
      if (waitError != asio::error::operation_aborted) endServing(waitError.message());
      co_return;
    }
    for (;;) {
      // At the budget of connections even this computer's wait in the listen
      // queue: taking them would leave no descriptor for their upstreams.
      if (cap_.open() >= cap_.budget().all) {
        logWait(port_, std::to_string(cap_.budget().all) +
                           " connections open, the most this hub takes", shortageLogged);
        pause.expires_after(retryWait);
        auto [pauseError] = co_await pause.async_wait(useTuple);
        if (pauseError) co_return;
        retryWait = std::min(retryWait * 2, std::chrono::milliseconds(ACCEPT_RETRY_MAX));
        break;
      }
      sockaddr_storage peer{};
      int fd = acceptCloseOnExec(acceptor_->native_handle(), &peer);
      if (fd >= 0) {
        retryWait = std::chrono::duration_cast<std::chrono::milliseconds>(ACCEPT_RETRY_FIRST);
        dispatch(fd, peer);
        continue;
      }
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (!temporaryAcceptError(error)) {
        endServing("accept: " + std::string(std::strerror(error)));
        co_return;
      }
      logWait(port_, std::strerror(error), shortageLogged);
      pause.expires_after(retryWait);
      auto [pauseError] = co_await pause.async_wait(useTuple);
      if (pauseError) co_return;
      retryWait = std::min(retryWait * 2, std::chrono::milliseconds(ACCEPT_RETRY_MAX));
      break;
    }
  }
}

void serverCore::dispatch(int fd, const sockaddr_storage& peer) {
  auto place = cap_.admit(peer);
  if (!place) {
    ::close(fd);
    return;
  }
  worker& home = *workers_[nextWorker_++ % workers_.size()];
  tcp::socket socket(home.context);
  errorCode error;
  socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return;
  }
  asio::co_spawn(home.context,
                 session(home, std::move(socket), peerText(peer), std::move(*place), handler_),
                 asio::detached);
}

void serverCore::endServing(const std::string& error) {
  logLine(error);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  servingEnded_.notify_all();
}

void serverCore::waitUntilServingEnds() {
  std::unique_lock lock(mutex_);
  servingEnded_.wait(lock, [this] { return ended_; });
}

void serverCore::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  // Sockets belong to their thread: each thread closes its own, then stops.
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    worker& home = *workers_[i];
    auto closeAll = [this, &home, first = i == 0] {
      errorCode ignored;
      if (first) acceptor_->close(ignored);
      for (auto* client : home.clients) client->socket.close(ignored);
      home.context.stop();
    };
    if (threads_.empty()) {
      closeAll();
    } else {
      asio::post(home.context, closeAll);
    }
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Destroying the io_contexts ends the suspended sessions and releases
  // every upstream connection now rather than at exit.
  acceptor_.reset();
  workers_.clear();
}

}  // namespace zorvin
