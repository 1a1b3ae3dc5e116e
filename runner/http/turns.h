// How a connection's coroutine shares its serving thread with the others. A
// write leaves at once when the socket has room for it, as it usually has,
// rather than completing through the thread's queue of handlers; a read of
// what a peer sends only in reply to the hub first lets the thread's other
// ready work go. A proxied request then costs one receive and one send each
// way, and holds its upstream connection no longer than the exchange takes.
#pragma once

#include "http/http.h"

namespace zorvin {

// Writes both pieces (a header and a first piece of the body, say; either may
// be empty) whole, in order; the error of the write, if any. Only what the
// socket does not take at once waits for room.
awaitable<errorCode> sendWhole(tcp::socket& socket, asio::const_buffer first,
                               asio::const_buffer second = {});

// Lets the other ready work of the socket's thread go first. Before reading
// a peer's reply (an upstream's answer, a kept client's next request): by the
// time the coroutine reads, it has usually arrived, where a read at once would
// mostly find nothing and cost a system call for it.
awaitable<void> yieldTurn(tcp::socket& socket);

}  // namespace zorvin
