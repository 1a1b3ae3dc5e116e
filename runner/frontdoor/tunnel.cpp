#include "frontdoor/tunnel.h"

#include <array>
#include <optional>

namespace zorvin {
namespace {

// Full buffers one direction may move in a row before the thread's other
// connections get their turn.
constexpr int FULL_READS_PER_TURN = 16;

// Both directions of the pipe, driven by completion handlers rather than a
// coroutine each: a direction reads what its source holds without waiting,
// writes it on at once, and waits only for its source to become readable
// again or, when the other side's send buffer is full, for the write to
// finish. A direction holds a relay buffer only while bytes flow through it,
// so an idle pipe holds none.
class bytePipe {
 public:
  bytePipe(clientConnection& client, upstreamConnection& upstream)
      : home_(client.home),
        allEnded_(client.socket.get_executor(), asio::steady_timer::time_point::max()),
        directions_{{{upstream.socket, upstream.buffer, client.socket},
                     {client.socket, client.buffer, upstream.socket}}} {}

  // Runs until both directions have ended.
  awaitable<void> run() {
    // Reads and writes give up rather than wait: the waits are the pipe's.
    errorCode error;
    for (auto& way : directions_) {
      if (!error) way.from.non_blocking(true, error);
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
    std::optional<relayBuffer> chunk;
  };

  void begin(direction& way) {
    if (way.pending.size() == 0) return relay(way);
    asio::async_write(way.to, way.pending.data(), [this, &way](errorCode error, std::size_t) {
      way.pending.consume(way.pending.size());
      if (error) return end(way);
      relay(way);
    });
  }

  // Moves what the source holds until it has no more, then waits for it.
  void relay(direction& way) {
    for (int turn = 0; turn < FULL_READS_PER_TURN; ++turn) {
      if (!way.chunk) way.chunk.emplace(home_);
      errorCode error;
      std::size_t count =
          way.from.read_some(asio::buffer(way.chunk->data(), RELAY_BUFFER_SIZE), error);
      if (error == asio::error::would_block) return awaitReadable(way);
      if (error) return end(way);
      std::size_t written = writeNow(way.to, way.chunk->data(), count, error);
      if (error) return end(way);
      if (written < count) return finishWrite(way, written, count);
      // A read that did not fill the buffer took all there was. Bytes that
      // arrive from now on make the source readable again, since the
      // thread has not looked for readiness meanwhile.
      if (count < RELAY_BUFFER_SIZE) return awaitReadable(way);
    }
    asio::post(way.from.get_executor(), [this, &way] { relay(way); });
  }

  // Writes as much as the socket takes without waiting.
  static std::size_t writeNow(tcp::socket& to, const char* data, std::size_t size,
                              errorCode& error) {
    std::size_t written = to.write_some(asio::buffer(data, size), error);
    if (error == asio::error::would_block) {
      error = {};
      return 0;
    }
    return written;
  }

  void awaitReadable(direction& way) {
    way.chunk.reset();
    way.from.async_wait(tcp::socket::wait_read, [this, &way](errorCode error) {
      if (error) return end(way);
      relay(way);
    });
  }

  void finishWrite(direction& way, std::size_t written, std::size_t count) {
    asio::async_write(way.to, asio::buffer(way.chunk->data() + written, count - written),
                      [this, &way](errorCode error, std::size_t) {
                        if (error) return end(way);
                        relay(way);
                      });
  }

  // Either side's end ends both: closing the sockets cuts the other
  // direction's wait, which then ends as well.
  void end(direction& way) {
    way.chunk.reset();
    errorCode ignored;
    way.from.close(ignored);
    way.to.close(ignored);
    if (--running_ == 0) allEnded_.cancel();
  }

  worker& home_;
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
