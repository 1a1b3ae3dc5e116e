/*
 * Exercises tcpAnswers over real loopback sockets, from a port where nothing listens, through a
 * listener that never takes its connections, to server threads that reply. The threads store what
 * they saw in locals captured by reference, so each test joins its thread before it reads them.
 */
#include "base/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/free_port.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string PROBE = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A listening socket on 127.0.0.1 whose connections the kernel accepts
// whether or not anyone takes them, as with a stopped server.
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that return
  // void.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(fd, 8);
  return fd;
}

TEST(TcpAnswersTest, OnlyAServerThatAnswersCounts) {
  int port = testing::freeTCPPort();
  EXPECT_FALSE(tcpAnswers("127.0.0.1", port, PROBE, 300ms)) << "nothing listens";

  // The same port as above, so the listener is the only thing that changed between the two
  // tcpAnswers calls.
  int listener = listenOn(port);
  EXPECT_TRUE(tcpConnects("127.0.0.1", port, 300ms)) << "a bare connect cannot tell";
  auto start = Clock::now();
  EXPECT_FALSE(tcpAnswers("127.0.0.1", port, PROBE, 300ms)) << "connected, never answered";
  // The lower bound shows that the call waited out its whole timeout instead of giving up once
  // connected; the upper one leaves room for a slow machine.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 2s);

  ::close(listener);

  int answering = testing::freeTCPPort();
  listener = listenOn(answering);
  std::string received;
  std::thread server([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    ssize_t n = ::read(connection, buffer, sizeof buffer);
    // A failed read returns -1, which as a size_t would be a huge length; without the guard,
    // assign would read far past the buffer.
    if (n > 0) received.assign(buffer, static_cast<size_t>(n));
    (void)!::write(connection, "H", 1);
    ::close(connection);
  });
  EXPECT_TRUE(tcpAnswers("127.0.0.1", answering, PROBE, 2s));
  server.join();
  EXPECT_EQ(received, PROBE);
  ::close(listener);
}

// Closing with unread bytes would reset the connection: the server would see
// its answer broken off instead of the probe's orderly close.
TEST(TcpAnswersTest, ReadsTheWholeAnswerBeforeClosing) {
  int port = testing::freeTCPPort();
  int listener = listenOn(port);
  ssize_t afterAnswer = -1;
  std::thread server([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    (void)!::read(connection, buffer, sizeof buffer);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'x');
    (void)!::write(connection, answer.data(), answer.size());
    ::shutdown(connection, SHUT_WR);
    // After SHUT_WR this side can still read: 0 means the peer closed in order, -1 that the
    // connection was reset.
    afterAnswer = ::read(connection, buffer, sizeof buffer);
    ::close(connection);
  });
  EXPECT_TRUE(tcpAnswers("127.0.0.1", port, PROBE, 2s));
  server.join();
  EXPECT_EQ(afterAnswer, 0) << "the probe reset the connection";
  ::close(listener);
}

}  // namespace
}  // namespace zorvin
