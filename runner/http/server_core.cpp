#include "http/server_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

// A client buffer starts with room for a browser's request header.
constexpr std::size_t CLIENT_BUFFER_START = 4096;
// A client buffer grown past this size by a large header is given back.
constexpr std::size_t CLIENT_BUFFER_KEEP = 64 << 10;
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

// Logs a temporary accept failure, at most once per interval: the clients
// wait in the listen queue meanwhile, and nothing else would tell why.
void logShortage(int port, int error,
                 std::optional<std::chrono::steady_clock::time_point>& lastLogged) {
  auto now = std::chrono::steady_clock::now();
  if (lastLogged && now - *lastLogged < ACCEPT_SHORTAGE_LOG_INTERVAL) return;
  lastLogged = now;
  logLine("accept :" + std::to_string(port) + ": " + std::strerror(error) +
          "; new connections wait");
}

// The peer as "host:port", an IPv6 host in brackets.
std::string peerText(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
  ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// The canned answer to a request that cannot be read as HTTP; the connection
// closes after it.
std::string_view malformedAnswer(const errorCode& error) {
  if (error == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
         "close\r\n\r\n400 Bad Request";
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
                        std::shared_ptr<requestHandler> handler) {
  clientConnection client{std::move(socket), {}, std::move(remoteAddress), home};
  registration registered(home, &client);
  errorCode ignored;
  client.socket.set_option(tcp::no_delay(true), ignored);
  client.buffer.reserve(CLIENT_BUFFER_START);
  try {
    for (;;) {
      requestParser parser;
      auto [error, count] =
          co_await http::async_read_header(client.socket, client.buffer, parser, useTuple);
      if (error) {
        if (!connectionGone(error)) {
          std::string_view answer = malformedAnswer(error);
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
  error = openCloseOnExec(acceptor, endpoint.protocol());
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) acceptor.non_blocking(true, error);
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
      logShortage(port_, error, shortageLogged);
      pause.expires_after(retryWait);
      auto [pauseError] = co_await pause.async_wait(useTuple);
      if (pauseError) co_return;
      retryWait = std::min(retryWait * 2, std::chrono::milliseconds(ACCEPT_RETRY_MAX));
      break;
    }
  }
}

void serverCore::dispatch(int fd, const sockaddr_storage& peer) {
  worker& home = *workers_[nextWorker_++ % workers_.size()];
  tcp::socket socket(home.context);
  errorCode error;
  socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return;
  }
  asio::co_spawn(home.context, session(home, std::move(socket), peerText(peer), handler_),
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
