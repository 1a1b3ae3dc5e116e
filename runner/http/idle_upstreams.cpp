/*
 * Pools one thread's idle upstream connections, in a deque per upstream that is worked from both
 * ends. keep appends at the back and take removes there, so the freshest is reused first, while
 * dropClosed weeds out the oldest at the front. bufferBytes_ follows the capacity of the pooled
 * read buffers: keep adds to it, release subtracts, clear resets it.
 */
#include "http/idle_upstreams.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/http.h"

namespace zorvin {
namespace {

// Whether an idle connection is still open: the upstream has neither closed
// it nor sent anything unasked. One look without waiting.
bool stillOpen(tcp::socket& socket) {
  char byte = 0;
  ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A result of 0 means the upstream closed and 1 that a byte waits; only "nothing yet" counts as
  // open. Peeking leaves the byte in place.
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

template <typename List>
auto findUpstream(List& upstreams, const void* upstream) {
  return std::find_if(upstreams.begin(), upstreams.end(),
                      [upstream](const auto& idle) { return idle.upstream == upstream; });
}

}  // namespace

idleUpstreams::idleUpstreams(std::size_t bufferBudget) : bufferBudget_(bufferBudget) {}

idleUpstreams::~idleUpstreams() = default;

// Adds an empty entry for an upstream not seen before; count searches without adding one.
std::deque<idleUpstreams::idleConnection>& idleUpstreams::of(const void* upstream) {
  auto found = findUpstream(upstreams_, upstream);
  if (found != upstreams_.end()) return found->connections;
  return upstreams_.emplace_back(upstreamIdle{upstream, {}}).connections;
}

std::unique_ptr<upstreamConnection> idleUpstreams::release(idleConnection& idle) {
  // Read before the move, which leaves idle.connection null; the caller must then pop the entry.
  bufferBytes_ -= idle.connection->buffer.capacity();
  return std::move(idle.connection);
}

std::unique_ptr<upstreamConnection> idleUpstreams::take(const void* upstream, bool checkOpen) {
  auto& idle = of(upstream);
  while (!idle.empty()) {
    auto connection = release(idle.back());
    idle.pop_back();
    if (!checkOpen || stillOpen(connection->socket)) return connection;
  }
  return nullptr;
}

void idleUpstreams::dropClosed(std::deque<idleConnection>& idle, clock::time_point now) {
  // Stops at the first connection found open or looked at less than 100 ms ago, so the ones behind
  // it wait their turn.
  while (!idle.empty() && now - idle.front().lookedAt >= IDLE_LOOK_INTERVAL) {
    if (stillOpen(idle.front().connection->socket)) {
      idle.front().lookedAt = now;
      return;
    }
    // The returned pointer is discarded, which destroys the connection and closes its socket.
    release(idle.front());
    idle.pop_front();
  }
}

void idleUpstreams::keep(const void* upstream, std::unique_ptr<upstreamConnection> connection,
                         std::size_t countLimit, clock::time_point now) {
  auto& idle = of(upstream);
  dropClosed(idle, now);
  // Bytes nobody asked for mean the connection is out of step: drop it.
  if (idle.size() >= countLimit || connection->buffer.size() > 0) return;
  std::size_t bytes = connection->buffer.capacity();
  // Under the default budget 256 buffers of 1024 bytes fit exactly; the next connection is kept
  // without its buffer.
  if (bytes > UPSTREAM_BUFFER_START || bufferBytes_ + bytes > bufferBudget_) {
    connection->buffer = beast::flat_buffer();
    bytes = 0;
  }
  bufferBytes_ += bytes;
  idle.push_back(idleConnection{std::move(connection), now});
}

std::size_t idleUpstreams::count(const void* upstream) const {
  auto found = findUpstream(upstreams_, upstream);
  return found == upstreams_.end() ? 0 : found->connections.size();
}

void idleUpstreams::clear() {
  upstreams_.clear();
  bufferBytes_ = 0;
}

}  // namespace zorvin
