// The two-way byte pipe a proxied connection becomes once the upstream has
// agreed to switch protocols (a WebSocket, say): what either side sends goes
// to the other as it is, unread, until either side closes.
#pragma once

#include "http/http.h"

namespace zorvin {

// Joins the client and the upstream after their 101 answer has been passed
// on. What each side sent past that exchange, left in its buffer, goes
// through first. When either side closes or fails, or the server closes, both
// sockets are closed and the pipe ends.
awaitable<void> tunnel(clientConnection& client, upstreamConnection& upstream);

}  // namespace zorvin
