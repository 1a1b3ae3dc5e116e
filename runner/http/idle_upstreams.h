// The idle keep-alive connections of one serving thread to its upstreams,
// bounded by count per upstream and by the memory their read buffers hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

namespace zorvin {

struct upstreamConnection;

// An upstream connection's read buffer starts with room for a usual answer
// header and the start of its body; a larger header grows it, and a larger
// body passes through the relay buffers. Every connection holds one.
inline constexpr std::size_t UPSTREAM_BUFFER_START = 1024;
// The bytes that the read buffers of one thread's idle connections may hold
// together; an idle connection past it keeps its socket and gives its buffer
// back, to get a new one when it is used again.
inline constexpr std::size_t IDLE_BUFFER_BUDGET = 256 << 10;
// The oldest idle connection is looked at (has the upstream closed it?) at
// most this often.
inline constexpr std::chrono::milliseconds IDLE_LOOK_INTERVAL{100};
// Idle keep-alive connections kept per upstream and serving thread unless
// the front door is told otherwise: room for a burst of clients. With fewer,
// each request past the pool opens a new connection and closes it after the
// answer, and under a few thousand clients the upstream's queue of new
// connections makes some of them wait for seconds.
inline constexpr std::size_t UPSTREAM_IDLE_CONNECTIONS = 1024;

class idleUpstreams {
 public:
  using clock = std::chrono::steady_clock;

  explicit idleUpstreams(std::size_t bufferBudget = IDLE_BUFFER_BUDGET);
  ~idleUpstreams();
  idleUpstreams(const idleUpstreams&) = delete;
  idleUpstreams& operator=(const idleUpstreams&) = delete;

  // The most recently kept connection to the upstream; with `checkOpen`, one
  // that the upstream closed or sent anything unasked on is dropped and the
  // next one looked at. Null when none is left.
  std::unique_ptr<upstreamConnection> take(const void* upstream, bool checkOpen);
  // Keeps the connection unless `countLimit` connections to the upstream are
  // idle already or it holds bytes nobody asked for (it is out of step). A buffer grown past
  // UPSTREAM_BUFFER_START, or one past the byte budget, is given back. First drops the oldest idle
  // connections as long as the upstream has closed them, each looked at no
  // more than once per IDLE_LOOK_INTERVAL: a connection left over from a
  // burst gives its descriptor back soon after the upstream closed it,
  // without a system call per request.
  void keep(const void* upstream, std::unique_ptr<upstreamConnection> connection,
            std::size_t countLimit, clock::time_point now);
  std::size_t count(const void* upstream) const;
  // The bytes the idle connections' read buffers hold.
  std::size_t bufferBytes() const { return bufferBytes_; }
  // Closes every idle connection; their sockets must go before the
  // io_context they belong to.
  void clear();

 private:
  struct idleConnection {
    std::unique_ptr<upstreamConnection> connection;
    clock::time_point lookedAt;
  };
  // The idle connections to one upstream, the most recently used last.
  struct upstreamIdle {
    const void* upstream;
    std::deque<idleConnection> connections;
  };

  std::deque<idleConnection>& of(const void* upstream);
  void dropClosed(std::deque<idleConnection>& idle, clock::time_point now);
  // Takes the connection out of the count of buffer bytes.
  std::unique_ptr<upstreamConnection> release(idleConnection& idle);

  // A handful of upstreams: a search through them beats a hash.
  std::deque<upstreamIdle> upstreams_;
  std::size_t bufferBudget_;
  std::size_t bufferBytes_ = 0;
};

}  // namespace zorvin
