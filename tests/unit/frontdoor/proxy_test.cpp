#include "frontdoor/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/read_until.hpp>
#include <chrono>
#include <functional>
#include <thread>

namespace zorvin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view ANSWER =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
constexpr std::string_view REQUEST = "GET /a HTTP/1.1\r\nHost: clinic\r\n\r\n";

// An upstream on the worker's own thread that answers every request of a
// connection with the same answer and counts its connections.
class keepAliveUpstream {
 public:
  explicit keepAliveUpstream(asio::io_context& context, std::string_view answer = ANSWER)
      : acceptor_(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), answer_(answer) {
    asio::co_spawn(context, acceptAll(), asio::detached);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return connections_; }

 private:
  awaitable<void> acceptAll() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(useTuple);
      if (error) co_return;
      ++connections_;
      asio::co_spawn(acceptor_.get_executor(), answerEach(std::move(socket), answer_),
                     asio::detached);
    }
  }

  static awaitable<void> answerEach(tcp::socket socket, std::string_view answer) {
    std::string received;
    for (;;) {
      auto [readError, count] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(received), "\r\n\r\n", useTuple);
      if (readError) co_return;
      received.erase(0, count);
      auto [writeError, written] =
          co_await asio::async_write(socket, asio::buffer(answer), useTuple);
      if (writeError) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::string_view answer_;
  int connections_ = 0;
};

// A client connection of the worker and its far end, a plain socket.
struct clientPair {
  std::unique_ptr<clientConnection> client;
  tcp::socket peer;
};

// A peer's receive buffer small enough to fill at once.
constexpr int SMALL_BUFFER = 4096;

clientPair connectClient(worker& home, bool reading = true) {
  tcp::acceptor listener(home.context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(home.context);
  peer.open(tcp::v4());
  if (!reading) peer.set_option(asio::socket_base::receive_buffer_size(SMALL_BUFFER));
  peer.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  auto client = std::make_unique<clientConnection>(std::move(served), beast::flat_buffer(),
                                                   "127.0.0.1:4242", home);
  return {std::move(client), std::move(peer)};
}

// Fills the client connection's way to its peer, who reads nothing, until the
// next write to it must wait (the bytes already sent stop moving on); gives
// the bytes written.
std::size_t fillUntilWritesWait(clientPair& pair) {
  int fd = pair.client->socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
  std::string junk(1024, 'j');
  std::size_t filled = 0;
  for (int quiet = 0; quiet < 5;) {
    ssize_t sent = ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      filled += static_cast<std::size_t>(sent);
      quiet = 0;
      continue;
    }
    ++quiet;
    std::this_thread::sleep_for(20ms);
  }
  return filled;
}

// Runs the worker's loop until `ready` holds or two seconds passed.
bool runUntil(worker& home, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) home.context.run_one_for(10ms);
  return ready();
}

// Passes the request from the client through the proxy; `done` is set once the
// answer has been written, with whether the connection may be kept.
awaitable<void> forwardRequest(const reverseProxy& proxy, clientConnection& client,
                               std::optional<bool>& done, std::string_view request) {
  requestParser parser;
  errorCode error;
  parser.put(asio::buffer(request), error);
  auto url = parseRequestTarget(parser.get().target());
  done = co_await proxy.forward(client, parser, factsOf(parser), *url);
}

void startRequest(const reverseProxy& proxy, clientConnection& client, std::optional<bool>& done,
                  std::string_view request = REQUEST) {
  asio::co_spawn(client.home.context, forwardRequest(proxy, client, done, request), asio::detached);
}

// Reads from the peer until what it read ends with `last`.
std::string readThrough(tcp::socket& peer, std::string_view last) {
  std::string data;
  char piece[4096];
  while (!data.ends_with(last)) {
    errorCode error;
    std::size_t count = peer.read_some(asio::buffer(piece), error);
    if (error) break;
    data.append(piece, count);
  }
  return data;
}

TEST(ReverseProxy, AnAnswerReadWholeGivesItsUpstreamBackBeforeTheClientTakesIt) {
  worker home;
  keepAliveUpstream upstream(home.context);
  reverseProxy proxy(upstream.url(), 4);
  clientPair slow = connectClient(home, false);
  std::size_t filled = fillUntilWritesWait(slow);
  std::optional<bool> slowDone;
  startRequest(proxy, *slow.client, slowDone);
  ASSERT_TRUE(runUntil(home, [&] { return home.idle.count(&proxy) == 1; }));
  EXPECT_FALSE(slowDone) << "the client's write cannot have ended";

  // Another client meanwhile is served on the same upstream connection.
  clientPair quick = connectClient(home);
  std::optional<bool> quickDone;
  startRequest(proxy, *quick.client, quickDone);
  ASSERT_TRUE(runUntil(home, [&] { return quickDone.has_value(); }));
  EXPECT_EQ(upstream.connections(), 1);

  std::string seen;
  std::thread reader([&] { seen = readThrough(slow.peer, "hello"); });
  ASSERT_TRUE(runUntil(home, [&] { return slowDone.has_value(); }));
  reader.join();
  EXPECT_TRUE(*slowDone && *quickDone);
  ASSERT_GE(seen.size(), filled);
  EXPECT_EQ(seen.substr(filled), ANSWER);
}

// What the supervision learns from the traffic: an upstream's answer is
// noted, a request it could not take (503 from the hub) is not.
TEST(ReverseProxy, NotesTheUpstreamsAnswersOnly) {
  worker home;
  keepAliveUpstream upstream(home.context);
  answerRecord answered, unanswered;
  reverseProxy proxy(upstream.url(), 4, false, &answered);
  tcp::acceptor closed(home.context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string closedURL = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  reverseProxy gone(closedURL, 4, false, &unanswered);

  auto before = supervisionClock::now();
  for (const reverseProxy* p : {&proxy, &gone}) {
    clientPair pair = connectClient(home);
    std::optional<bool> done;
    startRequest(*p, *pair.client, done);
    ASSERT_TRUE(runUntil(home, [&] { return done.has_value(); }));
  }
  ASSERT_TRUE(answered.lastAnswer().has_value());
  EXPECT_GE(*answered.lastAnswer(), before);
  EXPECT_FALSE(unanswered.lastAnswer().has_value());
}

// An answer with fields that concern the upstream's connection only: its own
// hop-by-hop ones and one its Connection names, before and after it.
constexpr std::string_view HOP_ANSWER =
    "HTTP/1.1 200 OK\r\nX-Up-Hop: 1\r\nConnection: keep-alive, X-Up-Hop\r\n"
    "Keep-Alive: timeout=5\r\nX-Kept: yes\r\nContent-Length: 3\r\n\r\nhop";

struct passedCase {
  std::string_view request;
  std::string_view expected;
  bool keep;
};

class AnswerPassedOn : public ::testing::TestWithParam<passedCase> {};

TEST_P(AnswerPassedOn, LosesTheUpstreamsConnectionFieldsAndGetsTheClients) {
  worker home;
  keepAliveUpstream upstream(home.context, HOP_ANSWER);
  reverseProxy proxy(upstream.url(), 4);
  clientPair pair = connectClient(home);
  std::optional<bool> done;
  startRequest(proxy, *pair.client, done, GetParam().request);
  ASSERT_TRUE(runUntil(home, [&] { return done.has_value(); }));
  EXPECT_EQ(*done, GetParam().keep);
  EXPECT_EQ(readThrough(pair.peer, "hop"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    ClientVersions, AnswerPassedOn,
    ::testing::Values(
        passedCase{"GET /a HTTP/1.1\r\nHost: clinic\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nX-Kept: yes\r\nContent-Length: 3\r\n\r\nhop", true},
        passedCase{"GET /a HTTP/1.1\r\nHost: clinic\r\nConnection: close\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nX-Kept: yes\r\nContent-Length: 3\r\n"
                   "Connection: close\r\n\r\nhop",
                   false},
        passedCase{"GET /a HTTP/1.0\r\nHost: clinic\r\n\r\n",
                   "HTTP/1.0 200 OK\r\nX-Kept: yes\r\nContent-Length: 3\r\n\r\nhop", false},
        passedCase{"GET /a HTTP/1.0\r\nHost: clinic\r\nConnection: keep-alive\r\n\r\n",
                   "HTTP/1.0 200 OK\r\nX-Kept: yes\r\nContent-Length: 3\r\n"
                   "Connection: keep-alive\r\n\r\nhop",
                   true}));

}  // namespace
}  // namespace zorvin
