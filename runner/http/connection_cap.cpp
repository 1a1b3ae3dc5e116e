/*
 * Admits connections while counts kept under one mutex stay below the limits. admit turns the peer
 * into a key, tests the total and the address's own count, and returns a ticket whose destructor
 * calls release, so a place is held as long as its ticket lives. An empty key marks a loopback
 * peer, which counts in the total only.
 */
#include "http/connection_cap.h"

#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace zorvin {
namespace {

constexpr std::uint8_t LOOPBACK_FIRST_BYTE = 127;
// An IPv6 client is counted by its /64 network.
constexpr std::size_t IPV6_NETWORK_BYTES = 8;

std::string ipv4Key(const std::uint8_t* bytes) {
  if (bytes[0] == LOOPBACK_FIRST_BYTE) return "";
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace

connectionBudget budgetFor(std::uint64_t openFileLimit) {
  // A limit of 1024 keeps 64 back and gives 480 connections, 420 of them open to the network; a
  // limit of 100 keeps only 25 back.
  std::uint64_t own = std::min<std::uint64_t>(HUB_OWN_DESCRIPTORS, openFileLimit / 4);
  std::uint64_t usable = openFileLimit - own;
  auto all = static_cast<std::size_t>(usable / DESCRIPTORS_PER_CONNECTION);
  return {all, all - all / LOCAL_SHARE};
}

connectionBudget currentBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return budgetFor(std::numeric_limits<std::uint32_t>::max());
  }
  return budgetFor(limit.rlim_cur);
}

connectionCap::ticket::~ticket() {
  // A moved-from ticket has a null cap, so the place is given back once.
  if (cap_ != nullptr) cap_->release(key_);
}

std::string connectionCap::keyOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return ipv4Key(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr));
  }
  const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return "";
  if (IN6_IS_ADDR_V4MAPPED(&address)) return ipv4Key(address.s6_addr + 12);
  return std::string(reinterpret_cast<const char*>(address.s6_addr), IPV6_NETWORK_BYTES);
}

std::optional<connectionCap::ticket> connectionCap::admit(const sockaddr_storage& peer) {
  std::string key = keyOf(peer);
  std::lock_guard lock(mutex_);
  // The total includes this computer's connections, so they also use up the room left to the
  // network.
  if (total_ >= (key.empty() ? budget_.all : budget_.network)) return std::nullopt;
  if (!key.empty()) {
    std::size_t& count = open_[key];
    if (count >= perAddress_) return std::nullopt;
    ++count;
  }
  ++total_;
  return ticket(this, std::move(key));
}

std::size_t connectionCap::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void connectionCap::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  --total_;
  if (key.empty()) return;
  auto found = open_.find(key);
  if (found == open_.end()) return;
  // Dropping the entry at zero keeps the map to addresses with open connections.
  if (--found->second == 0) open_.erase(found);
}

}  // namespace zorvin
