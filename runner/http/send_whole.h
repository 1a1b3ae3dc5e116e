// A write that leaves at once when the socket has room for it, as it usually
// has: the coroutine goes on without the trip through the thread's handler
// queue that the completion of an asynchronous write takes, so that a request
// is passed on and its answer sent back within the turns that read them. Only
// what the socket does not take waits for room.
#pragma once

#include "http/http.h"

namespace zorvin {

// Writes both pieces (a header and a first piece of the body, say; either may
// be empty) whole, in order; the error of the write, if any.
awaitable<errorCode> sendWhole(tcp::socket& socket, asio::const_buffer first,
                               asio::const_buffer second = {});

}  // namespace zorvin
