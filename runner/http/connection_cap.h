// The cap on the connections one client computer may hold open at once, so
// that a greedy computer on the clinic's network cannot take every
// descriptor of the hub. Callers on this computer are never counted.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorvin {

// Connections one client address may hold open at once.
inline constexpr std::size_t CONNECTIONS_PER_ADDRESS = 256;

class connectionCap {
 public:
  explicit connectionCap(std::size_t perAddress = CONNECTIONS_PER_ADDRESS)
      : perAddress_(perAddress) {}
  connectionCap(const connectionCap&) = delete;
  connectionCap& operator=(const connectionCap&) = delete;

  // Holds one place of its address until it goes; must not outlive the cap.
  class ticket {
   public:
    ticket() = default;
    ticket(ticket&& other) noexcept : cap_(other.cap_), key_(std::move(other.key_)) {
      other.cap_ = nullptr;
    }
    ticket& operator=(ticket&&) = delete;
    ~ticket();

   private:
    friend class connectionCap;
    ticket(connectionCap* cap, std::string key) : cap_(cap), key_(std::move(key)) {}
    connectionCap* cap_ = nullptr;
    std::string key_;
  };

  // A place for a new connection from the peer; none when its address holds
  // the most already. Loopback peers always get one, uncounted.
  std::optional<ticket> admit(const sockaddr_storage& peer);

  // Whom a peer counts as: its IPv4 address (also when IPv4-mapped), or the
  // /64 network of an IPv6 address, since one computer may take any address
  // of its network; empty for loopback peers, which are not counted.
  static std::string keyOf(const sockaddr_storage& peer);

 private:
  void release(const std::string& key);

  const std::size_t perAddress_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace zorvin
