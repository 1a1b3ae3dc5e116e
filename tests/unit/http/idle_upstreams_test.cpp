/*
 * Checks the store of idle upstream connections: how many it keeps per upstream, how much buffer
 * memory they may hold, which one is handed out next, and when closed ones are dropped. The
 * fixture makes real loopback connections and holds the accepted ends, so a test can close the far
 * side of a chosen one. Time is passed into keep() as a value, so intervals are tested without
 * sleeping.
 */
#include "http/idle_upstreams.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "http/http.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;

// Only the address serves, as the key under which connections are kept; the value is not read.
const int UPSTREAM = 0;
const void* const UP = &UPSTREAM;

// Connections to a loopback listener, whose accepted ends the test keeps
// open or closes.
class IdleUpstreams : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  IdleUpstreams() : listener_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Each call adds its accepted end to peers_, so the index for closePeer() is the order of
  // connect() calls within the test, starting at 0.
  std::unique_ptr<upstreamConnection> connect(std::size_t bufferBytes = UPSTREAM_BUFFER_START) {
    auto connection = std::make_unique<upstreamConnection>(context_);
    connection->socket.connect(listener_.local_endpoint());
    peers_.push_back(listener_.accept());
    connection->buffer.reserve(bufferBytes);
    return connection;
  }

  void closePeer(std::size_t index) { peers_.at(index).close(); }

  // Declared first so that it is destroyed last: the acceptor and sockets below must not outlive
  // their context.
  asio::io_context context_;
  tcp::acceptor listener_;
  std::vector<tcp::socket> peers_;
};

TEST_F(IdleUpstreams, IdleBuffersStayWithinTheByteBudget) {
  // Forty connections against room for eight starting buffers: every connection must stay, and
  // only buffers may be given up.
  constexpr std::size_t BUDGET = 8 * UPSTREAM_BUFFER_START;
  constexpr std::size_t KEPT = 40;
  idleUpstreams idle(BUDGET);
  auto now = idleUpstreams::clock::now();
  for (std::size_t i = 0; i < KEPT; ++i) idle.keep(UP, connect(), KEPT, now);
  EXPECT_EQ(idle.count(UP), KEPT);
  EXPECT_LE(idle.bufferBytes(), BUDGET);
  // What the idle connections really hold, counted as they are taken back.
  std::size_t held = 0;
  std::size_t taken = 0;
  while (auto connection = idle.take(UP, false)) {
    held += connection->buffer.capacity();
    ++taken;
  }
  EXPECT_EQ(taken, KEPT);
  EXPECT_LE(held, BUDGET);
  // The lower bound matters too: a store that freed every buffer would pass the upper one. At most
  // one buffer's worth of the budget may go unused.
  EXPECT_GE(held, BUDGET - UPSTREAM_BUFFER_START);
  EXPECT_EQ(idle.bufferBytes(), 0u);
}

TEST_F(IdleUpstreams, AGrownBufferIsGivenBack) {
  idleUpstreams idle;
  idle.keep(UP, connect(16 * UPSTREAM_BUFFER_START), 4, idleUpstreams::clock::now());
  // The connection itself is kept and can still be taken, but its buffer of 16 times the starting
  // size has been freed.
  EXPECT_EQ(idle.bufferBytes(), 0u);
  EXPECT_EQ(idle.take(UP, false)->buffer.capacity(), 0u);
}

TEST_F(IdleUpstreams, CountLimitAndOutOfStepConnections) {
  idleUpstreams idle;
  auto now = idleUpstreams::clock::now();
  for (int i = 0; i < 3; ++i) idle.keep(UP, connect(), 2, now);
  EXPECT_EQ(idle.count(UP), 2u);
  // A byte already in the buffer that belongs to no request means the connection is out of step,
  // so keep() must not store it. A different key makes the expected count start from zero.
  auto unasked = connect();
  auto bytes = unasked->buffer.prepare(1);
  static_cast<char*>(bytes.data())[0] = 'x';
  unasked->buffer.commit(1);
  idle.keep(&idle, std::move(unasked), 2, now);
  EXPECT_EQ(idle.count(&idle), 0u);
}

TEST_F(IdleUpstreams, TheNewestOpenOneIsTaken) {
  idleUpstreams idle;
  auto now = idleUpstreams::clock::now();
  auto older = connect();
  // The local port identifies a connection after its pointer has been moved into the store.
  auto olderPort = older->socket.local_endpoint().port();
  idle.keep(UP, std::move(older), 4, now);
  auto newer = connect();
  auto newerPort = newer->socket.local_endpoint().port();
  idle.keep(UP, std::move(newer), 4, now);
  EXPECT_EQ(idle.take(UP, false)->socket.local_endpoint().port(), newerPort);
  idle.keep(UP, connect(), 4, now);
  // Index 2 is the connection made just above; older was 0 and newer, already taken, was 1.
  closePeer(2);
  // Looked at first, the closed newest one is dropped and the older taken.
  auto taken = idle.take(UP, true);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->socket.local_endpoint().port(), olderPort);
  EXPECT_EQ(idle.count(UP), 0u);
  EXPECT_EQ(idle.take(UP, true), nullptr);
}

TEST_F(IdleUpstreams, ClosedOldestOnesGoOnceTheLookIntervalPassed) {
  idleUpstreams idle;
  auto start = idleUpstreams::clock::now();
  idle.keep(UP, connect(), 8, start);
  idle.keep(UP, connect(), 8, start);
  idle.keep(UP, connect(), 8, start + IDLE_LOOK_INTERVAL / 2);
  closePeer(0);
  closePeer(1);
  // Looked at too recently: nothing is dropped yet.
  idle.keep(UP, connect(), 8, start + IDLE_LOOK_INTERVAL / 2);
  EXPECT_EQ(idle.count(UP), 4u);
  // Both closed ones at the front go at once; the open one after them stays.
  idle.keep(UP, connect(), 8, start + IDLE_LOOK_INTERVAL);
  // Four were kept, this call adds a fifth and the two closed ones go: 4 + 1 - 2 = 3.
  EXPECT_EQ(idle.count(UP), 3u);
}

}  // namespace
}  // namespace zorvin
