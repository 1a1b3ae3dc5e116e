#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "frontdoor/front_door.h"
#include "frontdoor/network.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::readFile;
using testing::TempTree;

// A socket that holds a port on every interface, as another program would.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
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
  EXPECT_EQ(server.error().text,
            "listen :" + std::to_string(held.port()) + ": Address already in use");
}

TEST(FrontDoorServer, CloseWithoutServing) {
  auto server = frontDoorServer::listen(0, 2);
  ASSERT_TRUE(server.ok()) << server.error().text;
  EXPECT_GT((*server)->port(), 0);
  (*server)->close();
  (*server)->close();
}

TEST(ClinicPort, TakenPortIsOneLogLine) {
  HeldPort held;
  TempTree tree;
  std::string logPath = tree.file("log");
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND);
  setLogSink(logFd);
  redirectClinicPort(held.port(), 8080);
  setLogSink(STDERR_FILENO);
  ::close(logFd);
  EXPECT_EQ(readFile(logPath),
            "listen tcp 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use\n");
}

}  // namespace
}  // namespace zorvin
