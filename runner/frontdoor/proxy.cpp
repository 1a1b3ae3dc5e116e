#include "frontdoor/proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/result.h"
#include "core/listener_check.h"
#include "frontdoor/routing.h"
#include "frontdoor/tunnel.h"
#include "http/header_text.h"

namespace zorvin {
namespace {

constexpr std::string_view HTTP_SCHEME = "http://";
constexpr unsigned short HTTP_DEFAULT_PORT = 80;
// Headers that concern one connection only and never pass a proxy.
constexpr std::array HOP_BY_HOP{
    http::field::connection,
    http::field::proxy_connection,
    http::field::keep_alive,
    http::field::proxy_authenticate,
    http::field::proxy_authorization,
    http::field::te,
    http::field::trailer,
    http::field::transfer_encoding,
    http::field::upgrade,
};
// Room for a usual header as the proxy writes it.
constexpr std::size_t HEADER_TEXT_START = 512;
constexpr std::string_view CONTINUE_ANSWER = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view X_FORWARDED = "X-Forwarded-";

enum class relayEnd { done, readFailed, writeFailed };

struct relayOutcome {
  relayEnd end = relayEnd::done;
  errorCode error;
};

// Whether `visit` is true for any of the comma-separated items of every
// field of that name, in order.
template <typename Visit>
bool anyToken(const http::fields& fields, http::field name, Visit visit) {
  auto [first, last] = fields.equal_range(name);
  for (auto field = first; field != last; ++field) {
    for (auto item : http::token_list(field->value())) {
      if (visit(item)) return true;
    }
  }
  return false;
}

bool hasToken(const http::fields& fields, http::field name, std::string_view token) {
  return anyToken(fields, name, [token](auto item) { return beast::iequals(item, token); });
}

bool hopByHop(http::field name) {
  return name != http::field::unknown &&
         std::find(HOP_BY_HOP.begin(), HOP_BY_HOP.end(), name) != HOP_BY_HOP.end();
}

// The protocol a request asks to switch to; empty when it asks for none.
std::string upgradeType(const http::fields& fields) {
  if (!hasToken(fields, http::field::connection, "upgrade")) return {};
  return std::string(fields[http::field::upgrade]);
}

// Removes the hop-by-hop fields and those that Connection names, in one
// pass over the fields.
void removeHopByHop(http::fields& fields) {
  // Connection names a field beyond the usual ones rarely.
  std::vector<std::string> named;
  anyToken(fields, http::field::connection, [&named](auto item) {
    if (!hopByHop(http::string_to_field(item))) named.emplace_back(item);
    return false;
  });
  for (const auto& name : named) fields.erase(name);
  for (auto field = fields.begin(); field != fields.end();) {
    field = hopByHop(field->name()) ? fields.erase(field) : std::next(field);
  }
}

bool replayable(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace;
}

// The header as it goes on the wire, with room for `room` bytes of body
// after it.
template <bool isRequest>
std::string headerText(const http::header<isRequest>& header, std::size_t room = 0) {
  std::string text;
  text.reserve(HEADER_TEXT_START + room);
  appendHeaderText(text, header);
  return text;
}

// Writes the header and after it, in the same write, a first piece of the
// body that the input's buffer already holds (none when it holds none).
template <bool isRequest>
awaitable<errorCode> writeHeader(tcp::socket& out, const http::header<isRequest>& header,
                                 asio::const_buffer firstPiece) {
  std::string text = headerText(header);
  std::array<asio::const_buffer, 2> pieces{asio::buffer(text), firstPiece};
  auto [error, count] = co_await asio::async_write(out, pieces, useTuple);
  co_return error;
}

// Writes through the serializer the header (the first time) and a piece of
// the body; the header alone when there is no piece yet.
template <bool isRequest>
awaitable<errorCode> writeSerialized(tcp::socket& out,
                                     http::serializer<isRequest, http::buffer_body>& sr,
                                     http::buffer_body::value_type& body, const void* data,
                                     std::size_t size, bool more) {
  body.data = const_cast<void*>(data);
  body.size = size;
  body.more = more;
  if (size == 0 && more) {
    auto [error, count] = co_await http::async_write_header(out, sr, useTuple);
    co_return error;
  }
  auto [error, count] = co_await http::async_write(out, sr, useTuple);
  co_return error == http::error::need_buffer ? errorCode() : error;
}

// Whether a trailer field may pass on as a trailer: never one that frames,
// routes or authenticates the message, or names who sent it, which a next
// hop could take for the header's.
bool passableTrailerField(const http::fields::value_type& field) {
  if (hopByHop(field.name())) return false;
  switch (field.name()) {
    case http::field::host:
    case http::field::authorization:
    case http::field::cookie:
    case http::field::set_cookie:
    case http::field::content_length:
    case http::field::content_type:
    case http::field::content_encoding:
    case http::field::content_range:
    case http::field::expect:
    case http::field::forwarded:
    case http::field::www_authenticate:
      return false;
    default:
      return !beast::iequals(field.name_string().substr(0, X_FORWARDED.size()), X_FORWARDED);
  }
}

// The last chunk of a chunked message that goes out chunked, with the
// trailer fields that may pass; empty when none may (the serializer's own
// last chunk then ends the body). A message that does not go out chunked
// loses its trailer.
template <bool isRequest>
std::string lastChunkWithTrailer(const messageParser<isRequest>& parser) {
  if (!parser.get().chunked()) return {};
  std::string text;
  for (const auto& field : parser.trailer()) {
    if (!passableTrailerField(field)) continue;
    text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  if (text.empty()) return {};
  return "0\r\n" + text + "\r\n";
}

// The client's side of a body on its way through: the reads when the client
// sends the body, the writes when it takes it, held to its minimum rate.
class clientSide {
 public:
  clientSide(clientConnection& client, bool sends)
      : home(client.home), pace_(client), sends_(sends) {}
  void beforeRead() {
    if (sends_) pace_.waiting();
  }
  void afterRead(std::size_t count) {
    if (sends_) pace_.moved(count);
  }
  void beforeWrite() {
    if (!sends_) pace_.waiting();
  }
  void afterWrite(std::size_t count) {
    if (!sends_) pace_.moved(count);
  }

  worker& home;

 private:
  clientPace pace_;
  const bool sends_;
};

// A body of known length goes through as raw bytes, read straight into the
// relay buffer and written from there.
template <bool isRequest>
awaitable<relayOutcome> relayCounted(clientSide& side, tcp::socket& in, beast::flat_buffer& inBuffer,
                                     http::parser<isRequest, http::buffer_body>& parser,
                                     tcp::socket& out) {
  std::uint64_t remaining = parser.content_length_remaining().value_or(0);
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(inBuffer.size(), remaining));
  side.beforeWrite();
  errorCode headError =
      co_await writeHeader(out, parser.get(), asio::buffer(inBuffer.data().data(), first));
  side.afterWrite(first);
  if (headError) co_return relayOutcome{relayEnd::writeFailed, headError};
  inBuffer.consume(first);
  remaining -= first;
  if (remaining == 0) co_return relayOutcome{};
  relayBuffer chunk(side.home);
  while (remaining > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(RELAY_BUFFER_SIZE, remaining));
    side.beforeRead();
    auto [readError, count] =
        co_await in.async_read_some(asio::buffer(chunk.data(), want), useTuple);
    side.afterRead(count);
    if (readError) co_return relayOutcome{relayEnd::readFailed, readError};
    side.beforeWrite();
    auto [writeError, written] =
        co_await asio::async_write(out, asio::buffer(chunk.data(), count), useTuple);
    side.afterWrite(written);
    if (writeError) co_return relayOutcome{relayEnd::writeFailed, writeError};
    remaining -= count;
  }
  co_return relayOutcome{};
}

// A chunked body, or one that ends when the connection does, goes through
// the parser and the serializer, each piece sent as soon as it arrived.
template <bool isRequest>
awaitable<relayOutcome> relayParsed(clientSide& side, tcp::socket& in, beast::flat_buffer& inBuffer,
                                    messageParser<isRequest>& parser, tcp::socket& out) {
  http::serializer<isRequest, http::buffer_body> sr(parser.get());
  relayBuffer chunk(side.home);
  inBuffer.reserve(RELAY_BUFFER_SIZE);
  auto& body = parser.get().body();
  bool headerSent = false;
  for (;;) {
    std::size_t got = 0;
    if (!parser.is_done()) {
      body.data = chunk.data();
      body.size = RELAY_BUFFER_SIZE;
      side.beforeRead();
      auto [readError, count] = co_await http::async_read_some(in, inBuffer, parser, useTuple);
      side.afterRead(count);
      if (readError && readError != http::error::need_buffer) {
        co_return relayOutcome{relayEnd::readFailed, readError};
      }
      got = RELAY_BUFFER_SIZE - body.size;
    }
    bool finished = parser.is_done();
    if (got == 0 && !finished && headerSent) continue;
    std::string lastChunk = finished ? lastChunkWithTrailer(parser) : std::string();
    // The header goes out at once, so that a streamed answer starts.
    side.beforeWrite();
    errorCode writeError = co_await writeSerialized(
        out, sr, body, got > 0 ? chunk.data() : nullptr, got, !finished || !lastChunk.empty());
    if (!writeError && !lastChunk.empty()) {
      auto [trailerError, written] =
          co_await asio::async_write(out, asio::buffer(lastChunk), useTuple);
      writeError = trailerError;
    }
    side.afterWrite(got);
    if (writeError) co_return relayOutcome{relayEnd::writeFailed, writeError};
    headerSent = true;
    if (finished) co_return relayOutcome{};
  }
}

// Writes the message's (rewritten) header to `out` and streams its body
// from `in`, whose buffer holds what was read past the header. The client
// sends the message (`clientSends`) or takes it.
template <bool isRequest>
awaitable<relayOutcome> relayMessage(clientConnection& client, bool clientSends, tcp::socket& in,
                                     beast::flat_buffer& inBuffer, messageParser<isRequest>& parser,
                                     tcp::socket& out) {
  if (parser.is_done()) {
    errorCode error = co_await writeHeader(out, parser.get(), asio::const_buffer());
    co_return error ? relayOutcome{relayEnd::writeFailed, error} : relayOutcome{};
  }
  clientSide side(client, clientSends);
  if (parser.content_length() && !parser.chunked()) {
    relayOutcome counted = co_await relayCounted(side, in, inBuffer, parser, out);
    co_return counted;
  }
  relayOutcome parsed = co_await relayParsed(side, in, inBuffer, parser, out);
  co_return parsed;
}

// The size of the answer's body when the upstream's buffer holds all of it
// (0 for an answer without one); none while some of it is still to come.
std::optional<std::size_t> bodyInHand(const responseParser& answer,
                                      const beast::flat_buffer& buffer) {
  if (answer.is_done()) return 0;
  if (answer.chunked()) return std::nullopt;
  auto remaining = answer.content_length_remaining();
  if (!remaining || *remaining > buffer.size()) return std::nullopt;
  return static_cast<std::size_t>(*remaining);
}

// Reads the upstream's answer header, passing over interim 1xx answers
// other than 101.
awaitable<errorCode> readAnswerHeader(upstreamConnection& upstream,
                                      std::optional<responseParser>& answer, bool head) {
  for (;;) {
    answer.emplace();
    if (head) answer->skip(true);
    auto [error, count] =
        co_await http::async_read_header(upstream.socket, upstream.buffer, *answer, useTuple);
    unsigned status = answer->get().result_int();
    if (error || status < 100 || status >= 200 || status == 101) co_return error;
  }
}

// The address of an upstream host: numeric, or the first the resolver gives.
Result<asio::ip::address> resolveHost(const std::string& host) {
  errorCode error;
  auto numeric = asio::ip::make_address(host, error);
  if (!error) return numeric;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); failed != 0) {
    return makeError(::gai_strerror(failed));
  }
  asio::ip::address address;
  if (found->ai_family == AF_INET6) {
    const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(v6.sin6_addr.s6_addr, v6.sin6_addr.s6_addr + bytes.size(), bytes.begin());
    address = asio::ip::address_v6(bytes);
  } else {
    const auto& v4 = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address = asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

reverseProxy::reverseProxy(std::string_view upstreamURL, std::size_t idleLimit,
                           bool checkedListenerOnly, answerRecord* answers)
    : idleLimit_(idleLimit), answers_(answers) {
  if (!upstreamURL.starts_with(HTTP_SCHEME)) {
    badURL_ = "unsupported upstream URL " + std::string(upstreamURL);
    return;
  }
  std::string_view rest = upstreamURL.substr(HTTP_SCHEME.size());
  auto slash = rest.find('/');
  authority_ = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) basePath_ = std::string(rest.substr(slash));
  std::string host = authority_;
  unsigned short port = HTTP_DEFAULT_PORT;
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    auto digits = std::string_view(host).substr(colon + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size()) {
      badURL_ = "invalid port in upstream URL " + std::string(upstreamURL);
      return;
    }
    host.erase(colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto address = resolveHost(host);
  if (!address) {
    badURL_ = "dial tcp " + authority_ + ": " + address.error().text;
    return;
  }
  endpoint_ = tcp::endpoint(*address, port);
  if (checkedListenerOnly) listenerChecked_ = &listenerCheckedFlag(port);
}

void reverseProxy::rewriteRequest(http::request<http::buffer_body>& request, const requestURL& url,
                                  const std::string& remoteAddress, const std::string& upgrade,
                                  bool chunked) const {
  std::string target = upstreamTarget(basePath_, url);
  // Setting the target costs a copy of the start line: only when it changes.
  if (target != request.target()) request.target(target);
  request.version(11);
  bool trailers = hasToken(request, http::field::te, "trailers");
  removeHopByHop(request);
  if (trailers) request.set(http::field::te, "trailers");
  if (!upgrade.empty()) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, upgrade);
  }
  // The hub answers "100 Continue" itself when it starts reading the body.
  if (beast::iequals(request[http::field::expect], "100-continue")) {
    request.erase(http::field::expect);
  }
  if (chunked) request.chunked(true);
  // Inserting a field leaves the others in place: the view stays valid.
  std::string_view host = request[http::field::host];
  if (host.empty()) {
    request.set(http::field::host, authority_);
  } else {
    request.set("X-Forwarded-Host", host);
    request.set("X-Forwarded-Proto", "http");
  }
  std::string forwardedFor;
  auto [first, last] = request.equal_range("X-Forwarded-For");
  for (auto field = first; field != last; ++field) forwardedFor.append(field->value()).append(", ");
  forwardedFor.append(remoteHost(remoteAddress));
  request.set("X-Forwarded-For", forwardedFor);
}

awaitable<std::unique_ptr<upstreamConnection>> reverseProxy::acquire(worker& home, bool pooled,
                                                                     bool checkOpen, bool& reused,
                                                                     std::string& failure) const {
  reused = false;
  if (pooled) {
    if (auto connection = home.idle.take(this, checkOpen)) {
      reused = true;
      connection->buffer.reserve(UPSTREAM_BUFFER_START);
      co_return connection;
    }
  }
  if (!endpoint_) {
    failure = badURL_;
    co_return nullptr;
  }
  auto connection = std::make_unique<upstreamConnection>(home.context);
  errorCode error = openCloseOnExec(connection->socket, endpoint_->protocol());
  if (!error) {
    auto [connectError] = co_await connection->socket.async_connect(*endpoint_, useTuple);
    error = connectError;
  }
  if (error) {
    failure = "dial tcp " + authority_ + ": " + error.message();
    co_return nullptr;
  }
  connection->socket.set_option(tcp::no_delay(true), error);
  connection->buffer.reserve(UPSTREAM_BUFFER_START);
  co_return connection;
}

void reverseProxy::release(worker& home, std::unique_ptr<upstreamConnection> connection) const {
  home.idle.keep(this, std::move(connection), idleLimit_, std::chrono::steady_clock::now());
}

awaitable<reverseProxy::exchange> reverseProxy::send(clientConnection& client,
                                                     requestParser& parser, bool head,
                                                     bool sendContinue,
                                                     std::optional<responseParser>& answer) const {
  exchange result;
  bool canReplay = parser.is_done() && replayable(parser.get().method());
  // An idle connection is taken as it is for a request that can be sent
  // again, and looked at first for any other.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    result.upstream =
        co_await acquire(client.home, attempt == 0, !canReplay, reused, result.failure);
    if (!result.upstream) co_return result;
    if (sendContinue) {
      sendContinue = false;
      auto [continueError, sent] =
          co_await asio::async_write(client.socket, asio::buffer(CONTINUE_ANSWER), useTuple);
      result.clientGone = static_cast<bool>(continueError);
      if (result.clientGone) co_return result;
    }
    bool bodyExpected = !parser.is_done();
    relayOutcome sent = co_await relayMessage(client, true, client.socket, client.buffer, parser,
                                              result.upstream->socket);
    result.clientGone = sent.end == relayEnd::readFailed;
    if (result.clientGone) co_return result;
    result.bodyTaken = result.bodyTaken || bodyExpected;
    errorCode error = sent.error;
    if (!error) error = co_await readAnswerHeader(*result.upstream, answer, head);
    if (!error) co_return result;
    result.failure = error.message();
    result.upstream.reset();
    // A pooled connection that the upstream had closed: one more try on a new
    // connection for a request that can be sent again.
    if (!(reused && canReplay)) co_return result;
  }
}

awaitable<bool> reverseProxy::passAnswer(clientConnection& client, const requestFacts& facts,
                                         bool upgrading,
                                         std::unique_ptr<upstreamConnection>& upstream,
                                         responseParser& answer) const {
  auto& response = answer.get();
  if (upgrading && response.result() == http::status::switching_protocols) {
    http::response_serializer<http::buffer_body> serializer(response);
    response.body().data = nullptr;
    response.body().more = false;
    auto [switchError, sent] =
        co_await http::async_write_header(client.socket, serializer, useTuple);
    if (!switchError) co_await tunnel(client, *upstream);
    co_return false;
  }
  bool upstreamKeepAlive = answer.keep_alive();
  bool keepAlive = facts.keepAlive;
  removeHopByHop(response);
  if (!answer.is_done() && !answer.content_length()) {
    // A body of unknown length: chunked for HTTP/1.1, else ended by closing.
    if (facts.version >= 11) {
      response.chunked(true);
    } else {
      keepAlive = false;
    }
  }
  response.version(facts.version);
  response.keep_alive(keepAlive);
  if (auto bodySize = bodyInHand(answer, upstream->buffer)) {
    bool written = co_await passAnswerInHand(client, response, *bodySize, std::move(upstream),
                                             upstreamKeepAlive);
    co_return written ? keepAlive : false;
  }
  relayOutcome relayed =
      co_await relayMessage(client, false, upstream->socket, upstream->buffer, answer, client.socket);
  if (relayed.end != relayEnd::done) co_return false;
  if (upstreamKeepAlive) release(client.home, std::move(upstream));
  co_return keepAlive;
}

awaitable<bool> reverseProxy::passAnswerInHand(clientConnection& client,
                                               const http::response_header<>& header,
                                               std::size_t bodySize,
                                               std::unique_ptr<upstreamConnection> upstream,
                                               bool reusable) const {
  std::string text = headerText(header, bodySize);
  text.append(static_cast<const char*>(upstream->buffer.data().data()), bodySize);
  upstream->buffer.consume(bodySize);
  // Given back, or else closed, before the client is written to.
  if (reusable) {
    release(client.home, std::move(upstream));
  } else {
    upstream.reset();
  }
  auto [error, written] = co_await asio::async_write(client.socket, asio::buffer(text), useTuple);
  co_return !error;
}

awaitable<bool> reverseProxy::forward(clientConnection& client, requestParser& parser,
                                      const requestFacts& facts, const requestURL& url) const {
  auto& request = parser.get();
  bool sendContinue = !parser.is_done() && facts.version >= 11 &&
                      beast::iequals(request[http::field::expect], "100-continue");
  std::string upgrade = upgradeType(request);
  rewriteRequest(request, url, client.remoteAddress, upgrade, parser.chunked());
  std::optional<responseParser> answer;
  exchange sent;
  if (listenerChecked_ && !listenerChecked_->load(std::memory_order_relaxed)) {
    sent.failure = "the listener on port " + std::to_string(endpoint_->port()) + " is not checked";
  } else {
    sent = co_await send(client, parser, facts.head, sendContinue, answer);
  }
  if (sent.clientGone) co_return false;
  if (!sent.upstream) {
    // Once part of the body is gone, what is left of it cannot be read.
    requestFacts refusal = facts;
    refusal.keepAlive = facts.keepAlive && !sent.bodyTaken;
    httpAnswer unavailable = errorAnswer(503, "the hub service is still starting: " + sent.failure);
    bool keep = co_await sendAnswer(client, parser, refusal, unavailable);
    co_return keep;
  }
  if (answers_) answers_->noteAnswer();
  bool keep = co_await passAnswer(client, facts, !upgrade.empty(), sent.upstream, *answer);
  co_return keep;
}

}  // namespace zorvin
