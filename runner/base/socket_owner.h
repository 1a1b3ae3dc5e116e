// Who holds a TCP socket of this computer: the listener on a port and the
// user behind the other end of a loopback connection. Linux reads the
// system's socket tables (/proc/net/tcp, tcp6) and each process's
// descriptors; macOS asks lsof and libproc.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvin {

// A listener on a TCP port. The process is known only when this user may
// look into it; the owner is known on Linux even then.
struct portListener {
  std::optional<pid_t> pid;
  std::optional<uid_t> uid;
  std::string program;  // its command name; empty when the process is unknown
};

// Every listening socket on the TCP port, on any local address, IPv4 and
// IPv6. Empty when nothing listens or the tables cannot be read.
std::vector<portListener> portListeners(int port);

// Whether something listens on the port and every listener is a socket of
// this process's user or of root.
bool listenersAreOwnUsers(int port);

// Whether the process is `ancestor` or one of its descendants.
bool processDescendsFrom(pid_t pid, pid_t ancestor);

// Whether the peer of a loopback connection (the peer's address, the hub's
// own end of it) is a socket of this process's user or of root. Not when the
// owner cannot be found.
bool peerIsOwnUser(const sockaddr_storage& peer, const sockaddr_storage& local);

// The user's name for a text ("uid 1001" when it has none).
std::string userName(uid_t uid);

// One line of a socket table as Linux lists it, the addresses as 16 bytes
// (IPv4 ones IPv4-mapped).
struct socketTableEntry {
  std::array<std::uint8_t, 16> localAddress{};
  std::uint16_t localPort = 0;
  std::array<std::uint8_t, 16> remoteAddress{};
  std::uint16_t remotePort = 0;
  unsigned state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The state of a listening socket in the table.
inline constexpr unsigned SOCKET_STATE_LISTEN = 0x0A;

// The entries of /proc/net/tcp (ipv6 false) or tcp6 text; lines that do not
// parse are left out.
std::vector<socketTableEntry> parseSocketTable(std::string_view text, bool ipv6);

}  // namespace zorvin
