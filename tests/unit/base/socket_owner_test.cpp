/*
 * Checks how sockets are traced to their owners, first on fixed socket tables and then on real
 * sockets of the test process. The table test needs no network and fixes the byte order of
 * addresses and ports. The live test opens a listener, finds it by port, then connects a client
 * and asks whether the connection's other end belongs to the same user.
 */
#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvin {
namespace {

// An IPv4 address in its IPv6-mapped form, ::ffff:a.b.c.d, so that both families compare as 16
// bytes.
std::array<std::uint8_t, 16> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                    std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(SocketTable, ReadsTheKernelsWordsInThisComputersByteOrder) {
  // The address is a 32-bit word printed in hex as the processor reads it: on a little-endian
  // machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1. The port is plain hex, 1F90
  // being 8080. These samples hold for little-endian machines only.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        "
      "0 77 1 0000000000000000 20 4 30 10 -1\n"
      "   2: garbage\n";
  auto entries = parseSocketTable(v4, false);
  // The heading and the garbage line give no entry and do not end the parsing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].localAddress, mapped(127, 0, 0, 1));
  EXPECT_EQ(entries[0].localPort, 8080);
  EXPECT_EQ(entries[0].state, SOCKET_STATE_LISTEN);
  EXPECT_EQ(entries[0].uid, 1001u);
  EXPECT_EQ(entries[0].inode, 4242u);
  EXPECT_EQ(entries[1].localPort, 0xD431);
  EXPECT_EQ(entries[1].remoteAddress, mapped(127, 0, 0, 1));
  EXPECT_EQ(entries[1].remotePort, 8080);

  // An IPv6 address is four such words, each swapped by itself: the last, 01000000, yields 00 00
  // 00 01 and so ::1.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 99 1 0000000000000000 100 0 0 10 0\n";
  auto six = parseSocketTable(v6, true);
  ASSERT_EQ(six.size(), 1u);
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(six[0].localAddress, loopback);
  EXPECT_EQ(six[0].uid, 1000u);
}

// A listener of this process, on a free loopback port.
struct ownListener {
  // The port is left 0 in the bind, so the kernel picks a free one; getsockname then reads back
  // which.
  ownListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~ownListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(SocketOwner, FindsThisProcessAsTheListenerAndThePeerAsThisUser) {
  ownListener listener;
  auto found = portListeners(listener.port);
  // Asserted, not just expected, because the lines below index the first entry.
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].pid.has_value());
  EXPECT_EQ(*found[0].pid, ::getpid());
  EXPECT_EQ(found[0].uid, ::getuid());
  EXPECT_TRUE(processDescendsFrom(::getpid(), ::getppid()));
  EXPECT_FALSE(processDescendsFrom(::getppid(), ::getpid()));

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage target{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(target);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(static_cast<std::uint16_t>(listener.port));
  // Nobody calls accept: the kernel completes the handshake for a listening socket by itself, so
  // connect returns.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof v4), 0);
  // The client's own address, with the port the kernel gave it, is what the listening side would
  // see as its peer.
  sockaddr_storage clientEnd{};
  socklen_t length = sizeof clientEnd;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&clientEnd), &length);
  EXPECT_TRUE(peerIsOwnUser(clientEnd, target));
  // The hub's own end named as the peer is no connection's other end.
  EXPECT_FALSE(peerIsOwnUser(target, target));
  ::close(client);
}

}  // namespace
}  // namespace zorvin
