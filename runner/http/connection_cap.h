// The caps on client connections, so that the clinic's network cannot take
// every descriptor of the hub: what one client computer may hold open at
// once, and a budget of all connections below the open file limit, of which
// the network gets a part and this computer (its desk and its API) the rest.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorvin {

// Connections one client address may hold open at once.
inline constexpr std::size_t CONNECTIONS_PER_ADDRESS = 256;
// Of the open file limit, the descriptors the hub keeps for its own files,
// listeners and children's pipes (a quarter of a small limit), and the share
// (one in LOCAL_SHARE) of the connections kept for this computer alone.
inline constexpr std::size_t HUB_OWN_DESCRIPTORS = 64;
inline constexpr std::size_t LOCAL_SHARE = 8;
// A client connection holds its own descriptor and, while a request passes,
// one to the upstream.
inline constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 2;

// How many connections may be open at once: all of them, and those from
// other computers.
struct connectionBudget {
  std::size_t all;
  std::size_t network;
};

// The budget for an open file limit: what is left after the hub's own
// descriptors, halved, in all; of it the network may hold what leaves this
// computer its share.
connectionBudget budgetFor(std::uint64_t openFileLimit);
// The budget for the process's soft limit on open files now.
connectionBudget currentBudget();

class connectionCap {
 public:
  explicit connectionCap(std::size_t perAddress = CONNECTIONS_PER_ADDRESS,
                         connectionBudget budget = currentBudget())
      : perAddress_(perAddress), budget_(budget) {}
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
  // the most already or the budget is spent: the network's part for another
  // computer, the whole for this one (never counted per address).
  std::optional<ticket> admit(const sockaddr_storage& peer);
  // The connections holding a place now.
  std::size_t open() const;
  const connectionBudget& budget() const { return budget_; }

  // Whom a peer counts as: its IPv4 address (also when IPv4-mapped), or the
  // /64 network of an IPv6 address, since one computer may take any address
  // of its network; empty for loopback peers, which are not counted.
  static std::string keyOf(const sockaddr_storage& peer);

 private:
  void release(const std::string& key);

  const std::size_t perAddress_;
  const connectionBudget budget_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
  std::size_t total_ = 0;
};

}  // namespace zorvin
