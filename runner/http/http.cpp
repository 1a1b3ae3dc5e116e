/*
 * Opens sockets close-on-exec, recycles relay buffers through the worker and writes the hub's own
 * answers. sendAnswer works from facts taken earlier by factsOf, and calls discardBody before it
 * writes, because only then is it known whether the answer may promise keep-alive. The spare
 * buffers belong to the worker, which must therefore outlive each relayBuffer made from it.
 */
#include "http/http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zorvin {
namespace {

constexpr std::size_t DISCARD_BUFFER_SIZE = 8192;

// Creates the descriptor with close-on-exec set from the start: a child that
// the hub starts on another thread at the same moment must not inherit it.
int closeOnExecSocket(int family) {
#ifdef __APPLE__
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

template <typename Socket>
errorCode openWith(Socket& socket, const tcp& protocol) {
  int fd = closeOnExecSocket(protocol.family());
  if (fd < 0) return errorCode(errno, boost::system::system_category());
  errorCode error;
  socket.assign(protocol, fd, error);
  // A failed assign does not take the descriptor over, so it is closed here; after a success the
  // socket owns it.
  if (error) ::close(fd);
  return error;
}

bool expectsContinue(const http::request<http::buffer_body>& request) {
  return beast::iequals(request[http::field::expect], "100-continue");
}

}  // namespace

awaitable<bool> discardBody(clientConnection& client, requestParser& parser) {
  if (parser.is_done()) co_return true;
  // A client waiting for "100 Continue" sends nothing more; the connection
  // closes after the answer instead.
  if (expectsContinue(parser.get())) co_return false;
  // A declared length over the limit is refused before anything is read. A chunked body declares
  // none, so the loop's own count bounds it.
  auto length = parser.content_length();
  if (length && *length > UNREAD_BODY_LIMIT) co_return false;
  std::array<char, DISCARD_BUFFER_SIZE> sink;
  std::uint64_t dropped = 0;
  while (!parser.is_done() && dropped <= UNREAD_BODY_LIMIT) {
    // The parser moves data and size along as it fills the sink, so both are set anew each round.
    auto& body = parser.get().body();
    body.data = sink.data();
    body.size = sink.size();
    auto [error, count] =
        co_await http::async_read_some(client.socket, client.buffer, parser, useTuple);
    // need_buffer only says that the sink is full, which the next round cures.
    if (error && error != http::error::need_buffer) co_return false;
    // After the read, size is the room left: 8192 - 8000 means 192 bytes were dropped.
    dropped += sink.size() - parser.get().body().size;
  }
  // The loop also ends once the limit is passed, so only the parser can tell whether the body is
  // complete.
  co_return parser.is_done();
}

relayBuffer::relayBuffer(worker& home) : home_(home) {
  if (home.spareBuffers.empty()) {
    bytes_.reset(new char[RELAY_BUFFER_SIZE]);
  } else {
    bytes_ = std::move(home.spareBuffers.back());
    home.spareBuffers.pop_back();
  }
}

relayBuffer::~relayBuffer() {
  // With SPARE_BUFFERS_KEPT spares already there, bytes_ stays in this object and is freed with
  // it.
  if (home_.spareBuffers.size() < SPARE_BUFFERS_KEPT)
    home_.spareBuffers.push_back(std::move(bytes_));
}

requestFacts factsOf(const requestParser& parser) {
  const auto& request = parser.get();
  return {request.version(), request.keep_alive(), request.method() == http::verb::head};
}

awaitable<bool> sendAnswer(clientConnection& client, requestParser& parser,
                           const requestFacts& facts, const httpAnswer& answer) {
  http::response<http::string_body> response;
  response.version(facts.version);
  response.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = answer.body;
  // Sets Content-Length from the body, so an answer to HEAD still names the length of the body it
  // leaves out.
  response.prepare_payload();
  bool keep = facts.keepAlive;
  // Body bytes left unread would be parsed as the next request, so a failed discard turns
  // keep-alive off.
  if (keep) keep = co_await discardBody(client, parser);
  response.keep_alive(keep);
  http::response_serializer<http::string_body> serializer(response);
  errorCode error;
  if (facts.head) {
    auto [headerError, count] =
        co_await http::async_write_header(client.socket, serializer, useTuple);
    error = headerError;
  } else {
    auto [writeError, count] = co_await http::async_write(client.socket, serializer, useTuple);
    error = writeError;
  }
  co_return !error && keep;
}

errorCode openCloseOnExec(tcp::socket& socket, const tcp& protocol) {
  return openWith(socket, protocol);
}

errorCode openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol) {
  return openWith(acceptor, protocol);
}

}  // namespace zorvin
