// The clinic's former local port, sent on to the hub port.
#pragma once

namespace zorvin {

// Serves 127.0.0.1:<port>, answering every request with a 307 redirect to the
// same request URI on 127.0.0.1 at the hub port. Returns only when serving
// failed, after writing the error as one line on the process log.
void redirectClinicPort(int port, int hubPort);

}  // namespace zorvin
