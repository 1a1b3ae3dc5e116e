/*
 * Runs listeners on real sockets to check the errors for a taken port, closing, and the text
 * written for a peer's address. HeldPort occupies a port so that a listener collides with it.
 * PeerRecorder hands the address from the server's handler to the waiting test through a future,
 * and the test then feeds that text to isLocalCaller, the consumer that relies on its form.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "frontdoor/clinic_port.h"
#include "frontdoor/front_door.h"

#include "base/socket_owner.h"
#include "frontdoor/network.h"
#include "frontdoor/routing.h"
#include "http/server_core.h"
#include "support/log_capture.h"

namespace zorvin {
namespace {

using testing::LogCapture;

// A socket that holds a port on every interface, as another program would.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, the address means every interface and port 0, so the system picks a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    // getsockname reads this as the room available before it writes the real length; the chosen
    // port is known only after the call.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // The port is taken only while the object lives, so it must outlast the listen attempt under
  // test.
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FrontDoorServer, ListenErrorNamesThePort) {
  HeldPort held;
  auto server = frontDoorServer::listen(held.port());
  ASSERT_FALSE(server.ok());
  std::string port = std::to_string(held.port());
  // This test process holds the port itself, hence its own pid and user. The program name is
  // written out, so renaming the test binary breaks the comparison.
  EXPECT_EQ(server.error().text, "listen :" + port +
                                     ": Address already in use (port " + port +
                                     " is held by another program: unit_frontdoor (pid " +
                                     std::to_string(::getpid()) + ", user " +
                                     userName(::getuid()) + "))");
}

// Port 0 leaves the choice to the system, and port() must report the real number. Closing must
// work without a start, and a second time.
TEST(FrontDoorServer, CloseWithoutServing) {
  auto server = frontDoorServer::listen(0, 2);
  ASSERT_TRUE(server.ok()) << server.error().text;
  EXPECT_GT((*server)->port(), 0);
  (*server)->close();
  (*server)->close();
}

// Hands on the peer address of the first request and closes its connection.
class PeerRecorder : public requestHandler {
 public:
  awaitable<bool> handle(clientConnection& client, requestParser&) override {
    // A promise takes a value once and throws on the second try; the atomic exchange lets only the
    // first request through, even if two arrive together.
    if (!recorded_.exchange(true)) peer_.set_value(client.remoteAddress);
    co_return false;
  }
  // To be called once per recorder, since a promise gives out a single future.
  std::future<std::string> peer() { return peer_.get_future(); }

 private:
  std::atomic<bool> recorded_ = false;
  std::promise<std::string> peer_;
};

TEST(FrontDoorServer, AnIPv6PeerIsWrittenInBrackets) {
  auto server = serverCore::listen("::1", 0, 1);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << server.error().text;
  auto recorder = std::make_shared<PeerRecorder>();
  auto peer = recorder->peer();
  (*server)->start(recorder);

  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>((*server)->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the struct holds the client's own address instead of the server's; its port is
  // what the server must have seen as the peer's.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  // The time limit turns a request that never reaches the handler into a failure instead of a hang
  // in get().
  ASSERT_EQ(peer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::string seen = peer.get();
  ::close(fd);
  (*server)->close();
  EXPECT_EQ(seen, "[::1]:" + std::to_string(ntohs(address.sin6_port)));
  EXPECT_TRUE(isLocalCaller(seen));
}

TEST(ClinicPort, TakenPortIsOneLogLine) {
  HeldPort held;
  LogCapture log;
  redirectClinicPort(held.port(), 8080);
  EXPECT_EQ(log.text(),
            "listen tcp 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use\n");
}

}  // namespace
}  // namespace zorvin
