/*
 * Finds who is behind a TCP socket by matching addresses and ports against what the system lists.
 * On Linux, parseSocketTable turns the kernel's tables into entries whose uid names the owner at
 * once, while the process is found by searching /proc for a descriptor with the entry's inode; on
 * macOS, lsof's output gives pid and uid together. Addresses of both families are brought to 16
 * bytes, so that one comparison serves both. Nothing is kept between calls: the system is read
 * anew for each question.
 */
#include "base/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

#ifdef __APPLE__
#include <arpa/inet.h>
#include <libproc.h>

#include "base/spawn.h"
#endif

namespace zorvin {
namespace {

constexpr std::size_t PASSWD_BUFFER_SIZE = 4096;

// The address as 16 bytes (IPv4 IPv4-mapped) and the port, of a socket
// address in network byte order.
struct endpointBytes {
  std::array<std::uint8_t, 16> address{};
  // In this computer's byte order, unlike the address, so that it compares directly with a port
  // parsed from the table.
  std::uint16_t port = 0;
};

endpointBytes bytesOf(const sockaddr_storage& address) {
  endpointBytes out;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    // Bytes 10 and 11 set to ff make the mapped form ::ffff:a.b.c.d. An IPv4 address therefore
    // equals the same address as an IPv6 socket reports it.
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
  } else {
    // Every family other than AF_INET is read as IPv6, so callers must pass one of these two.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(out.address.data(), v6.sin6_addr.s6_addr, 16);
    out.port = ntohs(v6.sin6_port);
  }
  return out;
}

bool ownUserOrRoot(uid_t uid) { return uid == 0 || uid == ::getuid(); }

bool hexNumber(std::string_view text, std::uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be digits: "1F90" gives 8080, while "1F9x" stops early and is refused, as
  // is an empty text.
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel's 32-bit words printed in this
// computer's byte order, then the port.
bool parseTableEndpoint(std::string_view text, bool ipv6, std::array<std::uint8_t, 16>& address,
                        std::uint16_t& port) {
  constexpr std::size_t WORD_DIGITS = 8;
  const std::size_t words = ipv6 ? 4 : 1;
  auto colon = text.find(':');
  // The colon must stand right after the words, at 8 for IPv4 and 32 for IPv6. This also refuses a
  // text without a colon and one of the other family.
  if (colon != words * WORD_DIGITS) return false;
  std::uint64_t portValue = 0;
  if (!hexNumber(text.substr(colon + 1), portValue) || portValue > 0xffff) return false;
  address = {};
  std::size_t offset = 0;
  if (!ipv6) {
    address[10] = 0xff;
    address[11] = 0xff;
    offset = 12;
  }
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word = 0;
    if (!hexNumber(text.substr(i * WORD_DIGITS, WORD_DIGITS), word)) return false;
    auto native = static_cast<std::uint32_t>(word);
    std::memcpy(address.data() + offset + i * 4, &native, 4);
  }
  port = static_cast<std::uint16_t>(portValue);
  return true;
}

#ifndef __APPLE__

// The whole of a /proc file, whose size the system does not tell.
std::string readProcFile(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char piece[1 << 16];
  for (;;) {
    ssize_t count = ::read(fd, piece, sizeof piece);
    // A signal may interrupt the read before any data came; without the retry the table would be
    // cut short there. Any other error ends the loop and keeps what was read so far.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(piece, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

std::vector<socketTableEntry> systemSockets() {
  // The two tables are read one after the other, so they are not a single snapshot: a connection
  // may open or close between them.
  auto entries = parseSocketTable(readProcFile("/proc/net/tcp"), false);
  auto v6 = parseSocketTable(readProcFile("/proc/net/tcp6"), true);
  entries.insert(entries.end(), v6.begin(), v6.end());
  return entries;
}

bool isDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Whether one of the process's descriptors is the socket; false for a
// process this user may not look into.
bool processHoldsSocket(const std::string& pid, std::string_view socketLink) {
  std::string folder = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  char link[64];
  while (!found) {
    dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    ssize_t size = ::readlinkat(::dirfd(fds), entry->d_name, link, sizeof link);
    // readlinkat does not end the text with a zero byte, so its length comes from the returned
    // size. Entries that are no links, such as ".", give -1 and are passed over. The longest
    // socket link, with a 20-digit inode, takes 29 bytes and fits the buffer.
    found = size > 0 && std::string_view(link, static_cast<std::size_t>(size)) == socketLink;
  }
  ::closedir(fds);
  return found;
}

std::optional<pid_t> processOfSocket(std::uint64_t inode) {
  // A socket's descriptor links to a text of this form, such as "socket:[12345]" for inode 12345.
  std::string socketLink = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (!found) {
    dirent* entry = ::readdir(processes);
    if (entry == nullptr) break;
    // Only the all-digit names in /proc are processes. The search stops at the first one holding
    // the socket; when several share it after a fork, the others are not reported.
    if (!isDigits(entry->d_name) || !processHoldsSocket(entry->d_name, socketLink)) continue;
    found = static_cast<pid_t>(std::stol(entry->d_name));
  }
  ::closedir(processes);
  return found;
}

std::string commandName(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  // The file ends in a newline, which is cut off below. A process that ended in the meantime gives
  // an empty name.
  std::string name = readProcFile(path.c_str());
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The parent's process id, from /proc/<pid>/stat ("pid (name) state ppid"),
// whose name may hold spaces and parentheses.
std::optional<pid_t> parentOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::string stat = readProcFile(path.c_str());
  // The last parenthesis ends the name, even one that holds parentheses itself: "42 (a) b) S 7"
  // leaves " S 7", so the state is S and the parent 7.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

#else

// lsof's fields, one a line: "p<pid>", "c<command>", "u<uid>", "n<name>".
struct lsofFile {
  pid_t pid = 0;
  std::string command;
  std::optional<uid_t> uid;
  std::string name;
};

std::vector<lsofFile> lsofFiles(const std::vector<std::string>& args) {
  std::vector<lsofFile> files;
  auto output = runCapture(Command{.program = "lsof", .args = args});
  if (!output) return files;
  lsofFile process;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2) continue;
    std::string value = line.substr(1);
    switch (line[0]) {
      case 'p':
        // A new process starts a fresh record, so that the previous one's command and uid do not
        // carry over.
        process = lsofFile{.pid = static_cast<pid_t>(std::atol(value.c_str()))};
        break;
      case 'c':
        process.command = value;
        break;
      case 'u':
        process.uid = static_cast<uid_t>(std::atol(value.c_str()));
        break;
      case 'n':
        process.name = value;
        // The record is copied at each name line and kept, so a process with two matching sockets
        // gives two entries with the same pid, command and uid.
        files.push_back(process);
        break;
      default:
        break;
    }
  }
  return files;
}

std::string endpointText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  endpointBytes bytes = bytesOf(address);
  if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(bytes.address.data()))) {
    ::inet_ntop(AF_INET, bytes.address.data() + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(bytes.port);
  }
  ::inet_ntop(AF_INET6, bytes.address.data(), host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(bytes.port);
}

std::optional<pid_t> parentOf(pid_t pid) {
  proc_bsdinfo info{};
  // The call returns the number of bytes it filled in; anything but the full size means the
  // process is gone or may not be looked into.
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  return static_cast<pid_t>(info.pbi_ppid);
}

#endif

}  // namespace

std::vector<socketTableEntry> parseSocketTable(std::string_view text, bool ipv6) {
  std::vector<socketTableEntry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The header names more columns than a line has fields: the two queues are joined by a colon
    // into one field, and so are the timer's two values. That makes uid the eighth field and inode
    // the tenth.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    socketTableEntry entry;
    std::uint64_t stateValue = 0;
    if (!parseTableEndpoint(local, ipv6, entry.localAddress, entry.localPort) ||
        !parseTableEndpoint(remote, ipv6, entry.remoteAddress, entry.remotePort) ||
        !hexNumber(state, stateValue)) {
      continue;
    }
    auto [uidEnd, uidError] = std::from_chars(uid.data(), uid.data() + uid.size(), entry.uid);
    auto [inodeEnd, inodeError] =
        std::from_chars(inode.data(), inode.data() + inode.size(), entry.inode);
    if (uidError != std::errc() || inodeError != std::errc()) continue;
    entry.state = static_cast<unsigned>(stateValue);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<portListener> portListeners(int port) {
  std::vector<portListener> listeners;
#ifndef __APPLE__
  for (const auto& entry : systemSockets()) {
    // The state check leaves out established connections, whose local port is the same as that of
    // the listener that accepted them.
    if (entry.state != SOCKET_STATE_LISTEN || entry.localPort != port) continue;
    portListener listener{.uid = entry.uid};
    listener.pid = processOfSocket(entry.inode);
    if (listener.pid) listener.program = commandName(*listener.pid);
    listeners.push_back(std::move(listener));
  }
#else
  // lsof sees the sockets of this user's processes only: a listener it does
  // not show is someone else's, of whom nothing more is known.
  auto files = lsofFiles({"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-F", "pcun"});
  for (const auto& file : files) {
    listeners.push_back(portListener{.pid = file.pid, .uid = file.uid, .program = file.command});
  }
#endif
  return listeners;
}

bool listenersAreOwnUsers(int port) {
  auto listeners = portListeners(port);
  // all_of is true for an empty list, so a port without listeners has to be ruled out first. A
  // listener whose uid is unknown counts as someone else's.
  return !listeners.empty() &&
         std::all_of(listeners.begin(), listeners.end(), [](const portListener& listener) {
           return listener.uid && ownUserOrRoot(*listener.uid);
         });
}

bool processDescendsFrom(pid_t pid, pid_t ancestor) {
  // A chain longer than this is a loop through reused process ids.
  constexpr int MAX_DEPTH = 64;
  // With parents 300, 200, 100, asking whether 300 descends from 100 succeeds on the third pass.
  // The walk ends without a match at process 1 or below, or when a parent cannot be read.
  for (int depth = 0; depth < MAX_DEPTH && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    auto parent = parentOf(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

bool peerIsOwnUser(const sockaddr_storage& peer, const sockaddr_storage& local) {
#ifndef __APPLE__
  endpointBytes far = bytesOf(peer);
  endpointBytes near = bytesOf(local);
  for (const auto& entry : systemSockets()) {
    // A loopback connection is listed twice, once from each end. For a peer at port 50000 and the
    // hub at 8080, the entry wanted has 50000 as its local port; the mirrored one would give the
    // hub's own uid.
    if (entry.localPort == far.port && entry.localAddress == far.address &&
        entry.remotePort == near.port && entry.remoteAddress == near.address) {
      return ownUserOrRoot(entry.uid);
    }
  }
  return false;
#else
  // Both ends of the connection match the address; the peer's socket is the
  // one whose own end it is.
  std::string far = endpointText(peer);
  // lsof names a connection "own end->other end", so putting the peer first picks the peer's
  // socket and not the hub's.
  std::string prefix = far + "->" + endpointText(local);
  for (const auto& file : lsofFiles({"-nP", "-iTCP@" + far, "-F", "pun"})) {
    if (file.name == prefix && file.uid) return ownUserOrRoot(*file.uid);
  }
  return false;
#endif
}

std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[PASSWD_BUFFER_SIZE];
  // getpwuid_r also returns 0 when the user does not exist and then leaves found null, so both are
  // checked. A record too large for the buffer is an error and gives the "uid" text as well.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    // pw_name points into the local buffer; the returned string is a copy that outlives it.
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

}  // namespace zorvin
