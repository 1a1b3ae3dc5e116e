#include "frontdoor/tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace zorvin {
namespace {

// Both directions of the pipe, driven by the thread's readiness set rather
// than by a wait in the io_context per read: a direction reads only when its
// socket has news, moves what it read on at once and, when the other side's
// send buffer is full, holds it (and reads no more) until there is room.
class bytePipe {
 public:
  bytePipe(clientConnection& client, upstreamConnection& upstream)
      : home_(client.home),
        allEnded_(client.socket.get_executor(), asio::steady_timer::time_point::max()),
        sides_{{{*this, client.socket}, {*this, upstream.socket}}},
        directions_{{{sides_[1], sides_[0], relayBuffer(home_), upstream.buffer.data()},
                     {sides_[0], sides_[1], relayBuffer(home_), client.buffer.data()}}} {}

  // Runs until either side ends, then closes both.
  awaitable<void> run() {
    if (!watchBoth()) {
      end();
      co_return;
    }
    for (auto& way : directions_) move(way);
    if (!ended_) {
      [[maybe_unused]] auto [cancelled] = co_await allEnded_.async_wait(useTuple);
    }
  }

 private:
  // One socket of the pipe, taken out of the io_context's hands: only the
  // readiness set watches it, and the side closes it.
  struct side final : pipePoller::watcher {
    side(bytePipe& pipe, tcp::socket& socket) : pipe(pipe), socket(socket) {}
    side(const side&) = delete;
    side& operator=(const side&) = delete;
    ~side() { close(); }
    void hear(pipePoller::news what) override { pipe.hear(*this, what); }
    void close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }

    bytePipe& pipe;
    tcp::socket& socket;
    int fd = -1;
    // Unknown until the set tells; a read shorter than the buffer, or one
    // that would block, makes it false again.
    bool readable = false;
    bool writable = true;
    bool peerEnded = false;
    bool watched = false;
  };

  struct direction {
    side& from;
    side& to;
    relayBuffer chunk;
    // Read and not yet written; at first what was read past the 101 exchange.
    asio::const_buffer held;
  };

  bool watchBoth() {
    errorCode error;
    if (!home_.pipes) home_.pipes = pipePoller::open(home_.context, error);
    for (auto& one : sides_) {
      // Reads and writes give up rather than wait: the waits are the set's.
      if (!error) one.socket.non_blocking(true, error);
      if (!error) one.fd = one.socket.release(error);
      if (!error) error = home_.pipes->watch(one.fd, one);
      if (!error) one.watched = true;
    }
    return !error;
  }

  void hear(side& one, pipePoller::news what) {
    bool isClient = &one == &sides_[0];
    one.peerEnded = one.peerEnded || what.peerEnded;
    if (what.readable) {
      one.readable = true;
      move(directions_[isClient ? 1 : 0]);
    }
    if (what.writable) {
      one.writable = true;
      move(directions_[isClient ? 0 : 1]);
    }
  }

  // Moves what the direction can move without waiting.
  void move(direction& way) {
    while (!ended_) {
      if (way.held.size() > 0) {
        if (!way.to.writable) return;
        ssize_t written = ::send(way.to.fd, way.held.data(), way.held.size(), MSG_NOSIGNAL);
        if (written < 0 && !mustWait()) return end();
        way.held += std::max<ssize_t>(written, 0);
        // A short write fills the send buffer: the set tells when it drains.
        if (way.held.size() > 0) {
          way.to.writable = false;
          return;
        }
      }
      if (!way.from.readable) return;
      ssize_t count = ::recv(way.from.fd, way.chunk.data(), RELAY_BUFFER_SIZE, 0);
      if (count < 0 && mustWait()) {
        way.from.readable = false;
        return;
      }
      if (count <= 0) return end();
      way.held = asio::buffer(way.chunk.data(), static_cast<std::size_t>(count));
      // The socket is empty now, unless the peer's end is still to be read.
      if (static_cast<std::size_t>(count) < RELAY_BUFFER_SIZE && !way.from.peerEnded) {
        way.from.readable = false;
      }
    }
  }

  // A read or write that failed only because it would have had to wait.
  static bool mustWait() { return errno == EAGAIN || errno == EWOULDBLOCK; }

  // Either side's end, or a failure, ends both.
  void end() {
    if (ended_) return;
    ended_ = true;
    errorCode ignored;
    for (auto& one : sides_) {
      if (one.watched) home_.pipes->forget(one.fd, one);
      one.close();
      // Either socket may still be in the io_context's hands.
      one.socket.close(ignored);
    }
    allEnded_.cancel();
  }

  worker& home_;
  asio::steady_timer allEnded_;
  bool ended_ = false;
  std::array<side, 2> sides_;            // the client's, the upstream's
  std::array<direction, 2> directions_;  // to the client, to the upstream
};

}  // namespace

awaitable<void> tunnel(clientConnection& client, upstreamConnection& upstream) {
  bytePipe pipe(client, upstream);
  co_await pipe.run();
}

}  // namespace zorvin
