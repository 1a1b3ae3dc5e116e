#include "frontdoor/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "base/spawn.h"
#include "core/children.h"

namespace zorvin {
namespace {

constexpr std::uint8_t LOOPBACK_FIRST_BYTE = 127;

// The four IPv4 bytes of an address, whether 4 bytes long or IPv4-mapped
// (ten zero bytes, two bytes 255, the four bytes).
std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(const std::vector<std::uint8_t>& address) {
  if (address.size() == 4) return std::array{address[0], address[1], address[2], address[3]};
  if (address.size() != 16) return std::nullopt;
  bool mapped = std::all_of(address.begin(), address.begin() + 10, [](auto b) { return b == 0; }) &&
                address[10] == 0xff && address[11] == 0xff;
  if (!mapped) return std::nullopt;
  return std::array{address[12], address[13], address[14], address[15]};
}

std::vector<std::uint8_t> addressBytes(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto* bytes = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    return {bytes, bytes + 4};
  }
  auto* bytes = reinterpret_cast<const std::uint8_t*>(
      &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return {bytes, bytes + 16};
}

// Only IP addresses that come with a network mask count, as the system
// lists them for an interface's own addresses.
bool isInterfaceAddress(const ifaddrs* entry) {
  if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) return false;
  return entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6;
}

// Whether an address entry belongs to the interface: Linux lists an IPv4
// address that carries a label ("eth0:1") under the label's name.
bool namesInterface(std::string_view entryName, std::string_view interfaceName) {
  if (!entryName.starts_with(interfaceName)) return false;
  std::string_view rest = entryName.substr(interfaceName.size());
  return rest.empty() || rest.starts_with(':');
}

}  // namespace

std::optional<std::string> chooseLANAddress(const std::vector<netInterface>& interfaces) {
  for (const auto& interface : interfaces) {
    if (!interface.up || interface.loopback) continue;
    for (const auto& address : interface.addresses) {
      auto bytes = ipv4Bytes(address);
      if (!bytes || (*bytes)[0] == LOOPBACK_FIRST_BYTE) continue;
      return std::to_string((*bytes)[0]) + "." + std::to_string((*bytes)[1]) + "." +
             std::to_string((*bytes)[2]) + "." + std::to_string((*bytes)[3]);
    }
  }
  return std::nullopt;
}

std::vector<netInterface> systemInterfaces() {
  // if_nameindex gives the interfaces in index order, the order the system
  // lists them in; getifaddrs gives their flags and addresses.
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> names(if_nameindex(),
                                                                          &if_freenameindex);
  ifaddrs* entries = nullptr;
  if (!names || getifaddrs(&entries) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(entries, &freeifaddrs);
  std::vector<netInterface> interfaces;
  for (auto* name = names.get(); name->if_index != 0; ++name) {
    netInterface interface;
    for (auto* entry = entries; entry != nullptr; entry = entry->ifa_next) {
      if (!namesInterface(entry->ifa_name, name->if_name)) continue;
      interface.up = (entry->ifa_flags & IFF_UP) != 0;
      interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      if (isInterfaceAddress(entry)) interface.addresses.push_back(addressBytes(entry->ifa_addr));
    }
    interfaces.push_back(std::move(interface));
  }
  return interfaces;
}

std::string lanURL(int hubPort) {
  auto address = chooseLANAddress(systemInterfaces());
  return "http://" + address.value_or("127.0.0.1") + ":" + std::to_string(hubPort);
}

void advertise(int hubPort) {
  Command announce{.program = "dns-sd",
                   .args = {"-R", "Zorvin", "_http._tcp", "local", std::to_string(hubPort)}};
  auto pid = spawnProcess(announce);
  if (!pid) return;
  appendChild(std::make_shared<ChildProcess>(*pid, announce.program));
}

}  // namespace zorvin
