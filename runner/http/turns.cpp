/*
 * Tries one synchronous gather write and hands async_write only the remainder; yielding requeues
 * the coroutine on the socket's executor.
 */
#include "http/turns.h"

#include <array>
#include <boost/beast/core/buffers_suffix.hpp>

namespace zorvin {

awaitable<errorCode> sendWhole(tcp::socket& socket, asio::const_buffer first,
                               asio::const_buffer second) {
  using twoPieces = std::array<asio::const_buffer, 2>;
  twoPieces pieces{first, second};
  errorCode error;
  // The first try must give up rather than wait.
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  std::size_t written = 0;
  if (!error) written = socket.write_some(pieces, error);
  // A full send buffer counts as zero bytes written, so everything goes to async_write.
  if (error == asio::error::would_block) error = {};
  if (error) co_return error;
  beast::buffers_suffix<twoPieces> rest(pieces);
  // With pieces of 200 and 1000 bytes and 500 written, the second's last 700 remain.
  rest.consume(written);
  if (beast::buffer_bytes(rest) == 0) co_return errorCode();
  auto [waitError, count] = co_await asio::async_write(socket, rest, useTuple);
  co_return waitError;
}

awaitable<void> yieldTurn(tcp::socket& socket) {
  // A post never resumes inline, unlike a dispatch.
  co_await asio::post(socket.get_executor(), asio::use_awaitable);
}

}  // namespace zorvin
