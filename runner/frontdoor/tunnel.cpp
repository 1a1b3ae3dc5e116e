#include "frontdoor/tunnel.h"

#include <array>

namespace zorvin {
namespace {

// Both directions of the pipe, driven by completion handlers rather than a
// coroutine each. A direction's read waits in the reactor and completes with
// the bytes; they are written on at once, without waiting, and only when the
// other side's send buffer is full does the direction wait for the write to
// finish before it reads again.
class bytePipe {
 public:
  bytePipe(clientConnection& client, upstreamConnection& upstream)
      : allEnded_(client.socket.get_executor(), asio::steady_timer::time_point::max()),
        directions_{{{upstream.socket, upstream.buffer, client.socket, relayBuffer(client.home)},
                     {client.socket, client.buffer, upstream.socket, relayBuffer(client.home)}}} {}

  // Runs until both directions have ended.
  awaitable<void> run() {
    // Writes give up rather than wait: the waits are the pipe's.
    errorCode error;
    for (auto& way : directions_) {
      if (!error) way.to.non_blocking(true, error);
    }
    if (error) {
      end(directions_[0]);
      end(directions_[1]);
      co_return;
    }
    for (auto& way : directions_) begin(way);
    if (running_ > 0) {
      [[maybe_unused]] auto [cancelled] = co_await allEnded_.async_wait(useTuple);
    }
  }

 private:
  struct direction {
    tcp::socket& from;
    beast::flat_buffer& pending;  // read past the 101 exchange
    tcp::socket& to;
    relayBuffer chunk;
  };

  void begin(direction& way) {
    if (way.pending.size() == 0) return read(way);
    asio::async_write(way.to, way.pending.data(), [this, &way](errorCode error, std::size_t) {
      way.pending.consume(way.pending.size());
      if (error) return end(way);
      read(way);
    });
  }

  void read(direction& way) {
    way.from.async_read_some(asio::buffer(way.chunk.data(), RELAY_BUFFER_SIZE),
                             [this, &way](errorCode error, std::size_t count) {
                               if (error) return end(way);
                               write(way, count);
                             });
  }

  void write(direction& way, std::size_t count) {
    errorCode error;
    std::size_t written = way.to.write_some(asio::buffer(way.chunk.data(), count), error);
    if (error == asio::error::would_block) {
      written = 0;
    } else if (error) {
      return end(way);
    }
    if (written == count) return read(way);
    asio::async_write(way.to, asio::buffer(way.chunk.data() + written, count - written),
                      [this, &way](errorCode error, std::size_t) {
                        if (error) return end(way);
                        read(way);
                      });
  }

  // Either side's end ends both: closing the sockets cuts the other
  // direction's wait, which then ends as well.
  void end(direction& way) {
    errorCode ignored;
    way.from.close(ignored);
    way.to.close(ignored);
    if (--running_ == 0) allEnded_.cancel();
  }

  asio::steady_timer allEnded_;
  int running_ = 2;
  std::array<direction, 2> directions_;
};

}  // namespace

awaitable<void> tunnel(clientConnection& client, upstreamConnection& upstream) {
  bytePipe pipe(client, upstream);
  co_await pipe.run();
}

}  // namespace zorvin
