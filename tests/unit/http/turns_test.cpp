#include "http/turns.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace zorvin {
namespace {

// Two pieces far larger than the socket's send buffer: most of them must wait
// for room, and the peer gets every byte once, in order.
TEST(SendWhole, WhatTheSocketDoesNotTakeAtOnceFollowsInOrder) {
  asio::io_context context;
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Small buffers on both sides keep the peer's window small.
  listener.set_option(asio::socket_base::receive_buffer_size(4096));
  tcp::socket sender(context);
  sender.open(tcp::v4());
  sender.set_option(asio::socket_base::send_buffer_size(4096));
  sender.connect(listener.local_endpoint());
  tcp::socket receiver = listener.accept();
  std::string first(3 << 20, '\0');
  std::string second(1 << 20, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i % 251);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i % 241);

  errorCode sent = asio::error::would_block;
  asio::co_spawn(
      context,
      [&]() -> awaitable<void> {
        sent = co_await sendWhole(sender, asio::buffer(first), asio::buffer(second));
        sender.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  std::string received;
  std::array<char, 1000> piece;
  std::function<void()> readMore = [&] {
    receiver.async_read_some(asio::buffer(piece), [&](errorCode error, std::size_t count) {
      received.append(piece.data(), count);
      if (!error) readMore();
    });
  };
  readMore();
  context.run();

  EXPECT_FALSE(sent) << sent.message();
  EXPECT_TRUE(received == first + second) << "received " << received.size() << " bytes";
}

}  // namespace
}  // namespace zorvin
