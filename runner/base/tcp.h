// Short TCP probes: a plain connect that is closed at once, nothing sent; or
// one request whose answer's first byte is awaited.
#pragma once

#include <chrono>
#include <string>

namespace zorvin {

// True when a connection to host:port is accepted within the timeout.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout);

// True when host:port accepts a connection, takes the request and sends at
// least one byte back, all within the timeout. A server that is stopped still
// has its connections accepted by the kernel, so only an answer shows that it
// serves. The answer is read to its end (the peer's close, the timeout or
// 64 KiB) before the connection is closed, so that the server is not reset
// while it writes.
bool tcpAnswers(const std::string& host, int port, const std::string& request,
                std::chrono::milliseconds timeout);

}  // namespace zorvin
