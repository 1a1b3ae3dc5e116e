// Short TCP probes: a plain connect that is closed at once, nothing sent.
#pragma once

#include <chrono>
#include <string>

namespace zorvin {

// True when a connection to host:port is accepted within the timeout.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace zorvin
