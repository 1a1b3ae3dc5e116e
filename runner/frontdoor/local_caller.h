// Who may use a route kept for this computer: a caller on the loopback whose
// socket belongs to the hub's own OS user or to root. Another user of the
// computer is as foreign as another computer: it could stop the hub and take
// its port, or read the database API.
#pragma once

#include "http/http.h"

namespace zorvin {

// Whether the client connection comes from the loopback and its other end
// is a socket of this process's user or of root. Looks the socket up in the
// system's tables: meant for the few local-only routes, not every request.
bool callerIsOwnUserHere(const clientConnection& client);

}  // namespace zorvin
